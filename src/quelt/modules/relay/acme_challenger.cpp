/*
 * Answers GET requests under the ACME challenge path through the wrapped handler and hands other
 * requests on unchanged.
 */
#include "quelt/modules/relay/acme_challenger.h"

#include "platform/ascii.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::relay {

boost::asio::awaitable<Served> ACMECHallenger::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                     RequestPtr request) {
  if (platform::AsciiLower(request->method) != "get" ||
      !request->path.starts_with("/.well-known/acme-challenge"))
    co_return Served{ResponseContinue, writer, request};
  // Without a handler the request ends here with a 500; continuing would pass a challenge request
  // on to the later steps.
  if (!h_) {
    trace::Errorf("[acme-challenger] underlying acme challenge handler is nil");
    writer->WriteHeader(500);
    co_return Served{ResponseSent, writer, request};
  }
  trace::Debugf("[acme-challenger] invoking underlying challender response handler");
  co_await h_->ServeHTTP(*writer, *request);
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
