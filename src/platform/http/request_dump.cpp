/*
 * Builds a loggable text of a request from its fields alone. DumpRequest writes the request line,
 * the host and the header fields, replaces the values of those that secret() names, and ends with
 * a note on the body in place of its bytes.
 */
#include "platform/http/request_dump.h"

#include "platform/format.h"

namespace quelt::platform::http {
namespace {

bool secret(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

constexpr std::string_view kTruncated = "\n[... truncated]";

std::string bodyNote(const Request& r) {
  // Zero means no body and adds no note; a negative length means it is not known in advance.
  if (r.contentLength == 0) return {};
  std::string type = CleanHeaderValue(r.header[boost::beast::http::field::content_type]);
  if (type.empty()) type = "no type";
  if (r.contentLength < 0) return Sprintf("[body of unknown length, %s, not shown]", type);
  return Sprintf("[body of %d bytes, %s, not shown]", r.contentLength, type);
}

}  // namespace

std::string DumpRequest(const Request& r, std::size_t cap) {
  std::string out = r.method + " " + r.RequestURI() + " " + r.proto + "\r\n";
  if (!r.host.empty()) out += "Host: " + CleanHeaderValue(r.host) + "\r\n";
  for (const auto& f : r.header) {
    auto name = f.name_string();
    out.append(name.data(), name.size());
    out += ": ";
    out += secret(name) ? std::string("[redacted]") : CleanHeaderValue(f.value());
    out += "\r\n";
  }
  out += "\r\n";
  out += bodyNote(r);
  // The cap counts the text without the marker: a cut dump at the default cap is 4096 + 16 = 4112
  // bytes long.
  if (out.size() > cap) {
    out.resize(cap);
    out += kTruncated;
  }
  return out;
}

}  // namespace quelt::platform::http
