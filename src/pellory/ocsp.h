// OCSP stapling: a good, fresh response from the certificate's CA attached to the certificate
// record, kept in the store so a restart need not ask again, and fetched anew once past half its
// validity. Requests go by HTTP POST to the responder the certificate names (http or https only,
// with a time limit); replies are read up to 1 MiB and must be signed for this certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pellory/certificates.h"
#include "pellory/storage.h"

namespace quelt::pellory {

inline constexpr std::size_t kOCSPMaxBody = std::size_t{1} << 20;
inline constexpr Duration kOCSPTimeout = std::chrono::seconds(30);

// Whether the response is still before its refresh time (half way through its validity, which
// ends early when the responder's certificate does).
bool freshOCSP(const OCSPResponse& response, WallTime now);

// A DER response parsed without any signature check (what the store held).
Result<OCSPResponse> parseOCSPResponse(std::string_view der);
// A DER response that must be signed by `issuer` (or by a responder it certified for OCSP
// signing, valid at `now`) and answer for `leaf`; one past its next-update time is refused.
Result<OCSPResponse> parseOCSPResponseForCert(std::string_view der, X509* leaf, X509* issuer,
                                              WallTime now);
// The DER request for the leaf's status (SHA-1 hashes of the issuer's name and key).
Result<std::string> makeOCSPRequest(X509* leaf, X509* issuer);

struct FetchedOCSP {
  std::string raw;
  OCSPResponse parsed;
};
// Asks the responder named in the bundle's leaf, fetching the issuer when the bundle lacks it
// (taken only when its key verifies the leaf's signature).
asio::awaitable<Result<FetchedOCSP>> getOCSPForCert(std::string bundle, WallTime now);

// Attaches a good, fresh response to `cert` from the store or the responder; a response that is
// not good comes back unattached and without error. `bundle` is the PEM the record was built
// from; without it the chain is re-encoded. Without `ask`, only the store is looked at (none when
// it holds no fresh response).
asio::awaitable<Result<std::optional<OCSPResponse>>> stapleOCSP(Storage& storage, Certificate& cert,
                                                                std::optional<std::string> bundle,
                                                                WallTime now, bool ask = true);

// The chain as one "CERTIFICATE" PEM block per DER certificate, leaf first.
std::string chainPEM(const std::vector<std::string>& derChain);

}  // namespace quelt::pellory
