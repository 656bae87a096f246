/*
 * Builds complete HTML pages as strings, with no state between calls. Each page is put together in
 * the same order: the head with its inline styles, the banner from the rule's look, a box with one
 * form, and the closing tags. Text that comes from the caller is escaped at the point where it is
 * inserted, while the fixed markup goes in as it stands, so a new variable part needs its own
 * escaping.
 */
#include "quelt/modules/relay/auth_pages.h"

#include "platform/ascii.h"
#include "platform/http/redirect.h"

namespace quelt::relay {
namespace {

using platform::http::HtmlEscape;

// Inserted without escaping, so it has to stay constant text and must not contain a closing style
// tag.
constexpr std::string_view style = R"css(
    *, *::before, *::after { box-sizing: border-box; }
    body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
      font-family: -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
      background: #f5f7fa; color: #363636; }
    main { width: 100%; max-width: 26rem; padding: 1.5rem; text-align: center; }
    .logo img { max-width: 12rem; max-height: 6rem; margin-bottom: 1rem; }
    h1 { font-size: 1.75rem; font-weight: 600; margin: 0 0 1.25rem; word-wrap: break-word; }
    h2 { font-size: 1.2rem; font-weight: 600; margin: 0 0 1rem; }
    .box { background: #fff; border-radius: 6px; padding: 1.5rem;
      box-shadow: 0 .5em 1em -.125em rgba(10,10,10,.1), 0 0 0 1px rgba(10,10,10,.02); }
    .box p { margin: 0 0 1rem; }
    .qr { display: block; width: 200px; height: 200px; margin: 0 auto 1rem; image-rendering: pixelated; }
    input { width: 100%; font-size: 1rem; padding: .6rem .75rem; margin-bottom: 1rem;
      border: 1px solid #dbdbdb; border-radius: 4px; }
    input:focus { outline: none; border-color: #485fc7; box-shadow: 0 0 0 .125em rgba(72,95,199,.25); }
    button { width: 100%; font-size: 1rem; padding: .6rem .75rem; border: 0; border-radius: 4px;
      background: #485fc7; color: #fff; cursor: pointer; }
    button:hover { background: #3e56c4; }
)css";

// Leaves body and main open; `tail` closes them, so the two must be changed together.
std::string head(std::string_view title) {
  std::string out = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>)";
  out += HtmlEscape(title);
  out += "</title>\n  <style>";
  out += style;
  out += "  </style>\n</head>\n<body>\n<main>\n";
  return out;
}

// The site link wraps the logo only, so a site URL without a logo has no effect. The scheme check
// works on the raw URL and escaping follows, which keeps a quote in the URL from ending the
// attribute.
std::string banner(const PageLook& look) {
  std::string out;
  if (!look.LogoURL.empty()) {
    const std::string img = "<img src=\"" + HtmlEscape(SafeURL(look.LogoURL)) + "\" alt=\"" +
                            HtmlEscape(look.Title) + "\">";
    out += "  <div class=\"logo\">";
    if (!look.SiteURL.empty())
      out += "<a href=\"" + HtmlEscape(SafeURL(look.SiteURL)) +
             "\" target=\"_blank\" rel=\"noopener\">" + img + "</a>";
    else
      out += img;
    out += "</div>\n";
  }
  out += "  <h1>" + HtmlEscape(look.Title) + "</h1>\n";
  return out;
}

constexpr std::string_view tail = "</main>\n</body>\n</html>\n";

}  // namespace

std::string SafeURL(std::string_view url) {
  const auto colon = url.find(':');
  const auto stop = url.find_first_of("/?#");
  if (colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon))
    return std::string(url);
  const std::string scheme = platform::AsciiLower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(url);
  return "#ZgotmplZ";
}

// The form posts the field `password` to /auth; both names are a contract with the code that
// handles the post.
std::string LoginPage(const PageLook& look) {
  std::string out = head("Authenticate");
  out += banner(look);
  out += R"(  <div class="box">
    <p>This website is password protected.</p>
    <form method="post" action="/auth">
      <input type="password" name="password" placeholder="Password" autofocus required>
      <button type="submit">Authenticate</button>
    </form>
  </div>
)";
  out += tail;
  return out;
}

// The field is of type text because a passcode may begin with zeros, which a number field need not
// preserve; `inputmode` still brings up a numeric keypad on touch devices.
std::string TwoFactorPage(const PageLook& look) {
  std::string out = head("2-Factor Authentication");
  out += banner(look);
  out += R"(  <div class="box">
    <p>Input Two-Factor One-time Passcode</p>
    <form method="post" action="/two-factor/otp" accept-charset="UTF-8">
      <input type="text" name="otp" placeholder="Use one-time passcode from Google Authenticator, etc..." autocomplete="one-time-code" inputmode="numeric" autofocus required>
      <button type="submit">Authenticate</button>
    </form>
  </div>
)";
  out += tail;
  return out;
}

// Posts to a different path than the plain passcode page, though the field is also named `otp`.
// The image travels inside the page as a data URI, so no second request is needed to fetch it.
std::string TwoFactorSetupPage(const PageLook& look, std::string_view qr) {
  std::string out = head("2-Factor Authentication");
  out += banner(look);
  out += "  <div class=\"box\">\n    <h2>Setup Two-Factor Authentication</h2>\n";
  // Without an image the form is still shown, so a code can be entered all the same. Escaping does
  // not harm the base64 text, as the browser undoes it when it parses the attribute.
  if (!qr.empty())
    out +=
        "    <img class=\"qr\" width=\"200\" height=\"200\" alt=\"QR code\" "
        "src=\"data:image/png;base64," +
        HtmlEscape(qr) + "\">\n";
  out += R"(    <form method="post" action="/two-factor/setup" accept-charset="UTF-8">
      <input type="text" name="otp" placeholder="Scan with Google Authenticator, etc... and input code" autocomplete="one-time-code" inputmode="numeric" autofocus required>
      <button type="submit">Setup Two-Factor</button>
    </form>
  </div>
)";
  out += tail;
  return out;
}

}  // namespace quelt::relay
