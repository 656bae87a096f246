/*
 * Tells a connection's first request from later ones by whether its session already holds a value
 * under kProto. The first fills the session, later ones get their headers from it.
 */
#include "quelt/modules/relay/forwarder.h"

namespace quelt::relay {
namespace {
constexpr const char* kProto = "X-Forwarded-Proto";
constexpr const char* kFor = "X-Forwarded-For";
}  // namespace

boost::asio::awaitable<Served> Forwarder::Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                                RequestPtr request) {
  if (!session) co_return Served{ResponseError, writer, request};
  auto& header = request->header;
  if (auto stored = session->GetValue(kProto); stored.has_value()) {
    if (const auto* proto = std::any_cast<std::string>(&stored)) header.set(kProto, *proto);
    if (auto forwarded = session->GetString(kFor); !forwarded.empty()) header.set(kFor, forwarded);
  } else {
    std::string proto(header[kProto]);
    // The stored protocol is never empty: without a header it follows the request's own TLS state.
    if (proto.empty()) proto = request->tls ? "https" : "http";
    header.set(kProto, proto);
    session->SetValue(kProto, proto);
    session->SetValue(kFor, std::string(header[kFor]));
  }
  co_return Served{ResponseContinue, writer, request};
}

}  // namespace quelt::relay
