/*
 * Builds the resolver of a rule's port 80 flow and starts it at once: the path router goes in
 * front of the handler that leads into the rule's chain, and no TLS chooser is passed.
 */
#include "quelt/modules/resolver/http_resolver.h"

#include "platform/http/router.h"

namespace quelt::resolver {

Http::Http(const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service)
    : RuleResolver(executor, std::move(service), 80,
                   {"invalid traffic flow passed to this resolver", "[http]: %s",
                    "%s: [http-serveHTTP] recovered from panic in Http.ServeHTTP() - %v",
                    "[http-serveHTTP]: finished processing chain"}) {}

std::shared_ptr<Http> newHttpResolver(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<hubs::HttpService> service) {
  // The shared pointer must exist before the calls below, since both take weak_from_this(), which
  // is empty during construction.
  auto resolver = std::make_shared<Http>(executor, std::move(service));
  auto router = std::make_shared<platform::http::ServeMux>();
  router->Handle("/", resolver->selfHandler());
  resolver->startServer(std::move(router), nullptr);
  return resolver;
}

}  // namespace quelt::resolver
