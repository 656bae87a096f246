// The pages of the access-protection steps: the password log-in, the two-factor passcode and the
// two-factor set-up with its QR code. Every text from the rule is HTML-escaped, URLs from it are
// kept only with a safe scheme, and the styles are part of the page (no outside resource).
#pragma once

#include <string>
#include <string_view>

namespace quelt::relay {

struct PageLook {
  std::string Title;  // the heading: the rule's log-in page title, else its domain
  std::string SiteURL;
  std::string LogoURL;
};

std::string LoginPage(const PageLook& look);
std::string TwoFactorPage(const PageLook& look);
// `qr` is the PNG image in standard base64; empty shows no image.
std::string TwoFactorSetupPage(const PageLook& look, std::string_view qr);

// A URL fit for an href or src attribute: relative, or http, https or mailto; anything else
// becomes "#ZgotmplZ", as context-aware template escaping does. Not yet HTML-escaped.
std::string SafeURL(std::string_view url);

}  // namespace quelt::relay
