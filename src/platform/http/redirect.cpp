/*
 * Writes the server's own short answers: redirects, plain-text errors and the 404 page. Redirect
 * resolves a relative target against the request path with CleanPath, then escapes the result once
 * for the Location header and once for the HTML note. Headers are filled in before WriteHeader and
 * the body follows it; NotFound is WriteError with fixed text.
 */
#include "platform/http/redirect.h"

#include <vector>

#include "platform/http/status.h"

namespace quelt::platform::http {
namespace {

// Non-ASCII bytes in a Location become %XX; the rest stays as given.
std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A colon behind the first "/", "?" or "#" belongs to the path or query, not to a scheme:
  // "a/b:c" is relative.
  auto stop = url.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    // Setting bit 0x20 folds upper case onto lower case. The first character must be a letter;
    // digits, "+", "-" and "." count only after it.
    bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Walks the segments with a stack of names: "/a/./b//../c" pushes a and b, drops b at ".." and
// gives "/a/c". A trailing slash is lost, which callers have to restore if they need it.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto slash = path.find('/', i);
    auto part =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root has nowhere to go and is dropped ("/../a" gives "/a"), but a relative
      // path keeps it ("../a"), because what lies above is unknown.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

boost::asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view urlIn,
                                      int code) {
  std::string url(urlIn);
  if (!hasSchemeOrHost(url)) {
    std::string oldPath = r.path.empty() ? "/" : r.path;
    // Replaces what follows the last slash of the request path: "next" seen from "/docs/page"
    // gives "/docs/next". For a path without a slash, npos + 1 wraps to 0 and the base is empty.
    if (url.empty() || url.front() != '/') url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    std::string query;
    // The query is set aside so that dots and double slashes inside it are not cleaned as path
    // segments.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // CleanPath has dropped the slash; the second test keeps the root from becoming "//".
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  auto& h = w.Header();
  // Looked up before this function sets its own type. A handler that chose a Content-Type gets
  // neither the HTML type nor the HTML note.
  bool hadType = h.find(boost::beast::http::field::content_type) != h.end();
  h.set(boost::beast::http::field::location, CleanHeaderValue(hexEscapeNonAscii(url)));
  if (!hadType && (r.method == "GET" || r.method == "HEAD"))
    h.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(url) + "\">" + StatusText(code) + "</a>.\n\n";
    co_await w.Write(body);
  }
}

boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set earlier was meant for another body and would not fit this text.
  h.erase(boost::beast::http::field::content_length);
  h.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  co_await w.Write(body);
}

boost::asio::awaitable<void> NotFound(ResponseWriter& w) {
  return WriteError(w, "404 page not found", 404);
}

}  // namespace quelt::platform::http
