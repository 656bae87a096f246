#include "quelt/modules/relay/url_redirect.h"

#include <boost/url/parse.hpp>

#include "platform/ascii.h"
#include "platform/http/redirect.h"
#include "quelt/modules/relay/secure_redirect.h"

namespace quelt::relay {

std::shared_ptr<URLRedirect> NewURLRedirect(std::string_view redirectURL) {
  auto parsed = boost::urls::parse_uri_reference(redirectURL);
  if (!parsed || !parsed->has_scheme()) return nullptr;
  const std::string scheme = platform::AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return nullptr;
  std::string host(parsed->encoded_host_and_port());
  if (parsed->encoded_host().empty()) return nullptr;
  return std::make_shared<URLRedirect>(scheme + "://" + host);
}

boost::asio::awaitable<Served> URLRedirect::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                  RequestPtr request) {
  co_await platform::http::Redirect(*writer, *request, destination_ + RedirectPath(*request), 302);
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
