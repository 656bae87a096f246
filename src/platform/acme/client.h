// An ACME (RFC 8555) client for one account at one CA directory: the directory and its terms of
// service, a pool of nonces with retries on bad nonces, JWS requests signed with the account key
// (ES256, ES384 or RS256; "jwk" until registered, "kid" after), account registration with or
// without external account binding, orders for DNS names and IP addresses with the challenges
// that the caller's providers make answerable, finalization, polling that honours Retry-After,
// the certificate chain, and revocation. One client serves many orders at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/acme/challenge.h"
#include "platform/acme/problem.h"
#include "platform/error.h"
#include "platform/net/tls_stream.h"
#include "platform/openssl_ptr.h"

namespace quelt::platform::http {
class Client;
}

namespace quelt::platform::acme {

using Duration = std::chrono::nanoseconds;

struct Registration {
  std::string body;  // the account object as the CA returned it (JSON text)
  std::string uri;   // the account's URL at the CA
};

struct Account {
  std::string email;
  ssl::SharedPkey key;
  std::optional<Registration> registration;
};

struct ExternalAccountBinding {
  std::string keyID;
  std::string hmac;  // the raw MAC key
};

struct Options {
  std::string directoryURL;
  std::string userAgent;  // the product token and platform are appended
  Duration httpTimeout = std::chrono::seconds(30);
  Duration certTimeout{};  // how long an order may take to be issued; zero: 30 s
  net::TlsContext tls;     // empty: the system trust store
  // How long polling waits between tries when the CA names no Retry-After.
  Duration pollInterval = std::chrono::milliseconds(500);
};

struct Directory {
  std::string newNonce, newAccount, newOrder, revokeCert, keyChange;
  std::string termsOfService;
  bool externalAccountRequired = false;
};

// An issued certificate as the CA delivered it.
struct CertificateResource {
  std::string Domain;
  std::string CertURL;
  std::string CertStableURL;
  std::string Certificate;        // PEM: the leaf, then the issuer chain when bundled
  std::string IssuerCertificate;  // PEM: the chain after the leaf
};

class Client {
 public:
  // Fetches the directory; fails when it cannot be had or lacks the resources of an order.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> New(Options options,
                                                                     Account account);

  const Directory& GetDirectory() const { return directory_; }
  const std::string& DirectoryURL() const { return options_.directoryURL; }
  std::optional<Registration> GetRegistration() const;

  // Registers the account (an existing account of the same key is found again).
  boost::asio::awaitable<Result<Registration>> Register(bool termsAgreed);
  boost::asio::awaitable<Result<Registration>> RegisterWithExternalAccountBinding(
      bool termsAgreed, ExternalAccountBinding eab);

  // Orders a certificate for the request (DER) naming `names`; each authorization that is not
  // valid yet is solved with the provider of a challenge type the CA offers and `solvers` holds.
  boost::asio::awaitable<Result<CertificateResource>> ObtainForCSR(std::string csrDER,
                                                                   std::vector<std::string> names,
                                                                   bool bundle, Solvers solvers);

  // Revokes the leaf of the PEM bundle, signed with the account key.
  boost::asio::awaitable<Result<void>> RevokeCert(std::string certPEM);

  struct State;
  Client(Options options, Account account);

 private:
  Options options_;
  Directory directory_;
  std::shared_ptr<State> state_;
};

}  // namespace quelt::platform::acme
