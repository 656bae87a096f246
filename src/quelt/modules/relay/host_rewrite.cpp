#include "quelt/modules/relay/host_rewrite.h"

#include "platform/http/headers.h"

namespace quelt::relay {

boost::asio::awaitable<Served> HostRewrite::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                  RequestPtr request) {
  // The request keeps its Host apart from the header table; the rewritten host is what goes on.
  request->header.set("X-Forwarded-Host", platform::http::CleanHeaderValue(original_));
  request->host = platform::http::CleanHeaderValue(host_);
  co_return Served{ResponseContinue, writer, request};
}

}  // namespace quelt::relay
