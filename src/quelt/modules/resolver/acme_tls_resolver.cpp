#include "quelt/modules/resolver/tls_resolver.h"

namespace quelt::resolver {

// Automatic certificates come from the certificate manager; until this build has one, such a
// rule gets no HTTPS resolver and says why.
Result<std::shared_ptr<TLSResolver>> newAcmeTLSResolver(
    const boost::asio::any_io_executor&, std::shared_ptr<hubs::HttpService> service) {
  return Error("automatic certificates for " + service->Domain +
               " need the certificate manager, which is not available");
}

}  // namespace quelt::resolver
