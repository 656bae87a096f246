/*
 * Converts HTTP rules and their log-in page options to and from JSON, picks a rule's TLS mode and
 * checks domain names. Writer and reader must agree on every key, or a stored value is lost on
 * reload.
 */
#include "hubs/http_service.h"

namespace quelt::hubs {

namespace json = vadrel::encoding::json;

void toJson(Json& j, const AuthPageOptions& o) {
  json::ObjectWriter(j)
      .PutOmitEmpty("title", o.Title)
      .PutOmitEmpty("logoURL", o.LogoURL)
      .PutOmitEmpty("siteURL", o.SiteURL);
}

Result<void> fromJson(const Json& j, AuthPageOptions& o) {
  return json::ObjectReader(j)
      .Get("title", o.Title)
      .Get("logoURL", o.LogoURL)
      .Get("siteURL", o.SiteURL)
      .Done();
}

// Domain, secure and defaultDoc are written even when empty; the other keys are left out then.
// Inspect has no key, so it never reaches the file or the server.
void toJson(Json& j, const HttpService& s) {
  json::ObjectWriter(j)
      .Put("domain", s.Domain)
      .Put("secure", s.Secure)
      .PutOmitEmpty("destination", s.Destination)
      .PutOmitEmpty("port", s.Port)
      .PutOmitEmpty("tls", s.Tls)
      .PutOmitEmpty("webRoot", s.WebRoot)
      .PutOmitEmpty("useLetsEnc", s.UseLetsEnc)
      .PutOmitEmpty("ca", s.CA)
      .PutOmitEmpty("privateKey", s.PrivateKey)
      .PutOmitEmpty("firewall", s.Firewall)
      .PutOmitEmpty("redirect", s.Redirect)
      .PutOmitEmpty("password", s.Password)
      .PutOmitEmpty("requires2FA", s.Requires2FA)
      .PutOmitEmpty("otp", s.OTP)
      .PutOmitEmpty("basicHttpAuth", s.BasicHttpAuth)
      .PutOmitEmpty("redirectURL", s.RedirectURL)
      .PutOmitEmpty("rewriteHost", s.RewriteHost)
      .PutOmitEmpty("upstreamURL", s.UpstreamURL)
      .PutOmitEmpty("insecureUpstream", s.InsecureUpstream)
      .Put("defaultDoc", s.DefaultDoc)
      .PutOmitEmpty("authPageOpts", s.AuthPageOpts);
}

// Leaves Inspect as it was in the target: false in a fresh rule, the old value in a reused one.
Result<void> fromJson(const Json& j, HttpService& s) {
  return json::ObjectReader(j)
      .Get("domain", s.Domain)
      .Get("secure", s.Secure)
      .Get("destination", s.Destination)
      .Get("port", s.Port)
      .Get("tls", s.Tls)
      .Get("webRoot", s.WebRoot)
      .Get("useLetsEnc", s.UseLetsEnc)
      .Get("ca", s.CA)
      .Get("privateKey", s.PrivateKey)
      .Get("firewall", s.Firewall)
      .Get("redirect", s.Redirect)
      .Get("password", s.Password)
      .Get("requires2FA", s.Requires2FA)
      .Get("otp", s.OTP)
      .Get("basicHttpAuth", s.BasicHttpAuth)
      .Get("redirectURL", s.RedirectURL)
      .Get("rewriteHost", s.RewriteHost)
      .Get("upstreamURL", s.UpstreamURL)
      .Get("insecureUpstream", s.InsecureUpstream)
      .Get("defaultDoc", s.DefaultDoc)
      .Get("authPageOpts", s.AuthPageOpts)
      .Done();
}

TlsMode TlsModeOf(const HttpService& s) {
  if (s.UseLetsEnc) return TlsMode::Auto;
  // Both halves are needed: a CA without a PrivateKey falls through, so with Tls 8443 the mode is
  // Passthrough and with Tls 0 it is None.
  if (!s.CA.empty() && !s.PrivateKey.empty()) return TlsMode::Custom;
  if (s.Tls > 0) return TlsMode::Passthrough;
  return TlsMode::None;
}

bool ValidDomain(std::string_view domain) {
  // The length is measured before the wildcard is cut off, so "*." counts towards the 253.
  if (domain.empty() || domain.size() > 253) return false;
  // A wildcard is the whole first label of a name that has more.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      // Catches a leading dot and the second dot of "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Capitals fail, so lower the name first. A lone "*" fails here too, as only the prefix "*."
    // is removed. International names pass in their "xn--" form.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Refuses a trailing dot, and "*." with nothing behind it.
  return label > 0;
}

}  // namespace quelt::hubs
