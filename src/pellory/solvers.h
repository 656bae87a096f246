// Challenge answers for ACME orders: the record of an open challenge in the store (so any server
// sharing the store can answer it), the small challenge servers of HTTP-01 and TLS-ALPN-01
// shared by every order on an address, and the lookups that answer a challenge arriving
// another way (an HTTP request through the tunnel, a TLS handshake with "acme-tls/1").
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellory/certificates.h"
#include "pellory/config.h"
#include "platform/acme/challenge.h"

namespace quelt::pellory {

class ACMEManager;
class Cache;

// One open challenge as stored: compact JSON with "Domain", "Token", "KeyAuth".
struct challengeInfo {
  std::string Domain;
  std::string Token;
  std::string KeyAuth;
};
std::string encodeChallengeInfo(const challengeInfo& info);
Result<challengeInfo> decodeChallengeInfo(std::string_view text);

// acme/<issuer key>/challenge_tokens and the record of a domain below it.
std::string challengeTokensPrefix(std::string_view caURL);
std::string challengeTokensKey(std::string_view caURL, std::string_view domain);

// The cache key of the TLS-ALPN-01 certificate of a domain: the domain and this suffix.
inline constexpr std::string_view kTLSALPNCacheSuffix = ":acme-tls-alpn";

// The TLS-ALPN-01 certificate presented for `serverName`, if a challenge for it is open. A
// handshake that offers "acme-tls/1" is answered with it and nothing else.
std::optional<Certificate> TLSALPNChallengeCert(Cache& cache, std::string_view serverName);

// Stores the challenge record under the order's CA, then presents with the wrapped server.
class distributedSolver : public platform::acme::ChallengeProvider {
 public:
  distributedSolver(StoragePtr storage, platform::acme::ProviderPtr providerServer,
                    std::string caURL);
  asio::awaitable<Result<void>> CleanUp(std::string domain, std::string token,
                                        std::string keyAuth) override;
  asio::awaitable<Result<void>> Present(std::string domain, std::string token,
                                        std::string keyAuth) override;

 private:
  StoragePtr storage_;
  platform::acme::ProviderPtr providerServer_;
  std::string caURL_;
};

// An HTTP server on `address` that answers stored challenges (404 for anything else).
class httpSolver : public platform::acme::ChallengeProvider {
 public:
  httpSolver(std::shared_ptr<ACMEManager> acmeManager, std::string address);
  asio::awaitable<Result<void>> CleanUp(std::string domain, std::string token,
                                        std::string keyAuth) override;
  asio::awaitable<Result<void>> Present(std::string domain, std::string token,
                                        std::string keyAuth) override;

 private:
  std::shared_ptr<ACMEManager> acmeManager_;
  std::string address_;
};

// Puts the challenge certificate into the cache and runs a TLS server on `address` whose
// handshake alone answers the challenge; its certificates are the configuration's handshake
// choice, so it also answers challenges known only from their stored records.
class tlsALPNSolver : public platform::acme::ChallengeProvider {
 public:
  tlsALPNSolver(ConfigPtr config, std::string address);
  asio::awaitable<Result<void>> CleanUp(std::string domain, std::string token,
                                        std::string keyAuth) override;
  asio::awaitable<Result<void>> Present(std::string domain, std::string token,
                                        std::string keyAuth) override;

 private:
  ConfigPtr config_;
  std::string address_;
};

// How many challenges hold the server on `address` open (0 when none runs); for tests.
asio::awaitable<int> challengeServerUsers(std::string address);

}  // namespace quelt::pellory
