// One HTTP request as a handler sees it: the request line split into its parts, the header table,
// where it came from (remote address, TLS), its body as a stream and its life (context). Handlers
// may change it before passing it on (forwarding headers, a rewritten Host).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/body.h"
#include "platform/http/context.h"
#include "platform/http/headers.h"

namespace quelt::platform::http {

struct TlsState {
  std::string serverName;          // SNI, empty when none was sent
  std::string negotiatedProtocol;  // ALPN, empty when none
  std::string version;             // "TLSv1.3" and the like
};

struct Request {
  std::string method;
  std::string target;    // request-target as received ("/a%20b?x=1", "*", "host:443", "http://h/p")
  std::string path;      // decoded path
  std::string rawPath;   // path as received, escapes kept
  std::string rawQuery;  // after "?", without it
  std::string scheme;    // only for an absolute-form target
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Fields header;
  std::string host;  // from the Host header or an absolute-form target
  std::string remoteAddr;
  std::optional<TlsState> tls;
  std::shared_ptr<void> connValue;  // what ServerOptions::connValue made for the connection
  std::int64_t contentLength = 0;   // -1 when unknown (chunked)
  std::shared_ptr<Body> body = EmptyBody();
  bool close = false;  // the connection ends after this exchange
  std::shared_ptr<Context> context = std::make_shared<Context>();

  // Path and query as they go in a request line ("/a%20b?x=1").
  std::string RequestURI() const;
  // The decoded query parameters in order ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> Query() const;
  // The first value of a query parameter, empty when absent.
  std::string QueryValue(std::string_view name) const;
};

// Splits a request-target into `req` (path, rawPath, rawQuery, scheme and host for the absolute
// form); fails on a target that is not a valid request URI.
Result<void> ParseRequestTarget(Request& req, std::string_view target);

// A Host is a name or address and an optional port: letters, digits, the bytes of an IP literal
// in brackets and the sub-delimiters a registered name may hold. "/", "?", "@", "#", blanks and
// control bytes would change what a URL built from it points to.
bool ValidHost(std::string_view host);

// Percent-decoding; `plusIsSpace` for query texts. Fails on a malformed escape.
Result<std::string> Unescape(std::string_view text, bool plusIsSpace);

// Escapes a decoded path for use in a URL: bytes outside the path's allowed set become %XX.
std::string EscapePath(std::string_view path);

}  // namespace quelt::platform::http
