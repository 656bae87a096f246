#include "platform/http/request_dump.h"

namespace quelt::platform::http {
namespace {

bool secret(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

constexpr std::string_view kTruncated = "\n[... truncated]";

}  // namespace

boost::asio::awaitable<Result<std::string>> DumpRequest(Request& r, std::size_t cap) {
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
  if (out.size() >= cap) {
    out.resize(cap);
    out += kTruncated;
    co_return Result<std::string>(boost::system::in_place_value, std::move(out));
  }
  std::string body(cap - out.size(), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    auto n = co_await r.body->Read(boost::asio::buffer(body.data() + got, body.size() - got));
    if (!n) co_return n.error();
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  bool more = false;
  if (got == cap - out.size() && got > 0) more = true;
  r.body = PrefixedBody(body, r.body);
  out += body;
  if (more) out += kTruncated;
  co_return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace quelt::platform::http
