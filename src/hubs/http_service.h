// An HTTP/HTTPS traffic rule as stored in config.json and sent to the server, with the look of
// its log-in pages and the TLS mode that decides how the client serves HTTPS for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hubs/fw_rule.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::hubs {

struct AuthPageOptions {
  std::string Title;  // the domain is shown when empty
  std::string LogoURL;
  std::string SiteURL;
};

void toJson(Json& j, const AuthPageOptions& o);
Result<void> fromJson(const Json& j, AuthPageOptions& o);

struct HttpService {
  std::string Domain;
  bool Secure = false;
  std::string Destination;
  std::int32_t Port = 0;
  std::int32_t Tls = 0;  // destination port for TLS pass-through
  std::string WebRoot;
  bool UseLetsEnc = false;
  std::string CA;          // custom certificate chain, relative to the configuration folder
  std::string PrivateKey;  // its key, relative to the configuration folder
  FwRuleList Firewall;
  bool Redirect = false;
  std::string Password;  // password hash for the session log-in page
  bool Requires2FA = false;
  std::string OTP;
  std::string BasicHttpAuth;  // password hash of "user:password"
  std::string RedirectURL;
  std::string RewriteHost;
  bool Inspect = false;  // in memory only: requests pass the traffic inspector
  std::string UpstreamURL;
  bool InsecureUpstream = false;
  std::string DefaultDoc;
  std::optional<AuthPageOptions> AuthPageOpts;
};

void toJson(Json& j, const HttpService& s);
Result<void> fromJson(const Json& j, HttpService& s);

enum class TlsMode {
  None,         // no HTTPS handling in the client
  Auto,         // ACME certificate, TLS ends in the client
  Custom,       // the rule's own certificate and key, TLS ends in the client
  Passthrough,  // the TLS stream is relayed unopened to the destination's "tls" port
};

// Decided in this order: automatic certificates, then a custom certificate with its key, then
// a TLS port.
TlsMode TlsModeOf(const HttpService& s);

// A domain a rule may have, in lower case: it names a folder under certs/ and is sent to the
// server, so host-name characters only, no empty label (no "..", no leading or trailing dot),
// and "*" only as the whole first label of a longer name.
bool ValidDomain(std::string_view domain);

}  // namespace quelt::hubs
