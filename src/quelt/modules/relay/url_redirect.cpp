/*
 * Builds the step only when an origin can be taken from the configured URL, so callers must expect
 * null; the answer ends the chain.
 */
#include "quelt/modules/relay/url_redirect.h"

#include "hubs/rule_values.h"
#include "platform/http/redirect.h"
#include "quelt/modules/relay/secure_redirect.h"

namespace quelt::relay {

std::shared_ptr<URLRedirect> NewURLRedirect(std::string_view redirectURL) {
  auto origin = hubs::RedirectOrigin(redirectURL);
  if (!origin) return nullptr;
  return std::make_shared<URLRedirect>(std::move(*origin));
}

boost::asio::awaitable<Served> URLRedirect::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                  RequestPtr request) {
  co_await platform::http::Redirect(*writer, *request, destination_ + RedirectPath(*request), 302);
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
