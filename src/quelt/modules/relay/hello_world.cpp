/*
 * Answers every request with the same HTML page and status 200, whatever its path or method, and
 * so ends the chain's run.
 */
#include "quelt/modules/relay/hello_world.h"

namespace quelt::relay {

boost::asio::awaitable<Served> HelloWorld::Serve(std::shared_ptr<Session>, WriterPtr writer,
                                                 RequestPtr request) {
  writer->Header().set("Server", "Ferrovane");
  writer->Header().set("Content-Type", "text/html; charset=utf-8");
  writer->WriteHeader(200);
  co_await writer->Write(WelcomePage());
  co_return Served{ResponseSent, writer, request};
}

}  // namespace quelt::relay
