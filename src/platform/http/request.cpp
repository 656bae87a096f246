/*
 * Takes a request-target apart and puts it together again. ParseRequestTarget fills both a decoded
 * path and the path as received; RequestURI later chooses between the two, and Query decodes the
 * raw query on demand. Unescape and EscapePath are the shared conversions, and ValidHost is a
 * separate check that the parser does not call.
 */
#include "platform/http/request.h"

#include "platform/ascii.h"

namespace quelt::platform::http {
namespace {

bool pathByteAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string> Unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails, "%2F" gives 2 * 16 + 15 = 47, a "/".
      if (i + 2 >= text.size() || AsciiHexValue(text[i + 1]) < 0 || AsciiHexValue(text[i + 2]) < 0)
        return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      out += static_cast<char>(AsciiHexValue(text[i + 1]) * 16 + AsciiHexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Expects decoded text. "%" is not in the allowed set, so an already escaped "%20" would come out
// as "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathByteAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An empty host passes, since there is no byte to reject; bytes of 0x80 and above fail.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) ==
                      std::string_view::npos)
      return false;
  }
  return true;
}

// req.method must be set beforehand, as it decides whether a bare "host:port" is accepted. On
// failure req may already be partly changed: target is stored first, and scheme and host are
// written before the path is decoded.
Result<void> ParseRequestTarget(Request& req, std::string_view target) {
  auto invalid = [&] {
    return Error("parse \"" + std::string(target) + "\": invalid URI for request");
  };
  req.target = std::string(target);
  req.scheme.clear();
  if (target.empty()) return invalid();
  for (char c : target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return invalid();
  if (target == "*") {
    req.path = req.rawPath = "*";
    req.rawQuery.clear();
    return ok();
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    auto sep = target.find("://");
    if (sep == std::string_view::npos) {
      if (req.method != "CONNECT") return invalid();
      // authority-form: the whole target is host:port
      req.host = std::string(target);
      req.path = req.rawPath = "";
      req.rawQuery.clear();
      return ok();
    }
    req.scheme = std::string(target.substr(0, sep));
    rest = target.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    req.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The split comes before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  auto decoded = Unescape(rawPath, false);
  if (!decoded) return Error::context("parse \"" + std::string(target) + "\"", decoded.error());
  req.path = std::move(*decoded);
  req.rawPath = std::string(rawPath);
  return ok();
}

std::string Request::RequestURI() const {
  // The received form is kept while it still spells the (possibly changed) path.
  auto decoded = Unescape(rawPath, false);
  // With rawPath "/a%2Fb" and path "/a/b" the raw form is sent, keeping the escaped slash. Once a
  // handler sets path to "/c" the two differ and the path is escaped afresh.
  std::string uri = (!rawPath.empty() && decoded && *decoded == path) ? rawPath : EscapePath(path);
  if (uri.empty()) uri = "/";
  if (!rawQuery.empty()) uri += "?" + rawQuery;
  return uri;
}

std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A part that holds ";" or a bad escape is skipped alone; the other pairs are still returned.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "k=a=b" gives the value "a=b", and a bare "k" gives an empty one.
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Decodes the whole query on each call; a caller cannot tell an absent name from an empty value.
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : Query())
    if (k == name) return v;
  return {};
}

}  // namespace quelt::platform::http
