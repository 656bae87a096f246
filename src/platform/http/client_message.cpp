/*
 * Turns a caller's request into the message for the wire and supplies the header lookups and error
 * texts that callers see. BuildWireRequest checks method, header names and values through IsToken
 * and safeValue and returns an error before a message exists to send. It sets Host and the body's
 * length itself, whatever the caller's headers say about them.
 */
#include "platform/http/client_message.h"

#include "platform/ascii.h"

namespace quelt::platform::http {

namespace beasthttp = boost::beast::http;

namespace {

bool safeValue(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  // Unsigned, because std::isalnum is undefined for the negative values a plain char may hold.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

std::string ClientResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> ClientResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  // Field names compare without regard to case, and equal names keep the order in which they were
  // inserted.
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

std::string MethodTitle(std::string_view method) {
  std::string out;
  // Only the letters after the first change: "GET" gives "Get", but "post" stays "post".
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : AsciiLower(method[i]);
  return out;
}

Error CallError(std::string_view method, const boost::urls::url_view& url, Error cause) {
  return Error::context(MethodTitle(method) + " \"" + Redacted(url) + "\"", std::move(cause));
}

Result<WireRequest> BuildWireRequest(const ClientRequest& request, const boost::urls::url_view& url,
                                     const Endpoint& endpoint, TargetForm form,
                                     std::string_view cookieHeader) {
  if (!IsToken(request.method)) return Error("net/http: invalid method \"" + request.method + "\"");
  WireRequest wire;
  wire.method_string(request.method);
  wire.version(11);
  if (form == TargetForm::Origin) {
    wire.target(RequestTarget(url));
  } else {
    // An http proxy gets the absolute URL, without credentials or fragment.
    wire.target(Redacted(url));
  }
  wire.set(beasthttp::field::host, endpoint.hostHeader());
  for (const auto& field : request.headers) {
    if (!IsToken(field.name_string()))
      return Error("net/http: invalid header field name \"" + std::string(field.name_string()) +
                   "\"");
    if (!safeValue(field.value()))
      return Error("net/http: invalid header field value for \"" +
                   std::string(field.name_string()) + "\"");
    // Tested after the checks above, so even a header that is dropped here must be well formed. A
    // caller's length that differs from the body would make the server misjudge where the message
    // ends.
    if (AsciiIEquals(field.name_string(), "host") ||
        AsciiIEquals(field.name_string(), "content-length") ||
        AsciiIEquals(field.name_string(), "transfer-encoding"))
      continue;  // the client frames the message itself
    wire.insert(field.name_string(), field.value());
  }
  if (!cookieHeader.empty()) {
    if (!safeValue(cookieHeader)) return Error("net/http: invalid cookie value");
    // Both sources end up in one Cookie field: the caller's "a=1" and the jar's "b=2" become "a=1;
    // b=2".
    auto existing = wire.find(beasthttp::field::cookie);
    if (existing != wire.end()) {
      std::string merged(existing->value());
      merged += "; ";
      merged += cookieHeader;
      wire.set(beasthttp::field::cookie, merged);
    } else {
      wire.set(beasthttp::field::cookie, cookieHeader);
    }
  }
  wire.body() = request.body;
  const auto verb = wire.method();
  // An empty POST, PUT or PATCH still announces a length of 0, so the server need not guess
  // whether a body follows; an empty GET announces nothing.
  if (!request.body.empty() || verb == beasthttp::verb::post || verb == beasthttp::verb::put ||
      verb == beasthttp::verb::patch)
    wire.content_length(request.body.size());
  return wire;
}

}  // namespace quelt::platform::http
