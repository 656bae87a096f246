/*
 * Answers a request with a permanent redirect to its https address, or hands it on untouched.
 * X-Forwarded-Proto alone decides, lower-cased first so "HTTPS" counts as well.
 */
#include "quelt/modules/relay/secure_redirect.h"

#include "platform/ascii.h"
#include "platform/http/redirect.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::relay {

std::string RedirectPath(const platform::http::Request& request) {
  // The received form comes first because escaping a decoded path cannot restore it: "/a%2Fb"
  // decodes to "/a/b", and the escaped slash is lost.
  if (!request.rawPath.empty()) return request.rawPath;
  return platform::http::EscapePath(request.path);
}

boost::asio::awaitable<Served> SecureRedirect::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                     RequestPtr request) {
  auto& r = *request;
  const std::string proto = platform::AsciiLower(r.header["X-Forwarded-Proto"]);
  trace::Debugf(
      "[secure-redirect]:\n  X-Forwarded-Proto: '%s'\n  X-Forwarded-For: '%s'\n  TLS: %t\n  "
      "Remote Address: %s\n",
      proto, platform::AsciiLower(r.header["X-Forwarded-For"]), r.tls.has_value(), r.remoteAddr);
  if (proto == "https") co_return Served{ResponseContinue, writer, request};

  std::string target = "https://" + r.host + RedirectPath(r);
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  r.close = true;
  writer->Header().set("Connection", "close");
  writer->Header().set("Server", "Ferrovane");
  co_await platform::http::Redirect(*writer, r, target, 301);
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
