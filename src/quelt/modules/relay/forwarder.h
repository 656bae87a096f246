// Forwarding headers: the X-Forwarded-Proto and X-Forwarded-For of a connection's first request
// are kept in its session and applied to every later request of that connection.
#pragma once

#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class Forwarder final : public Handler {
 public:
  std::string Name() const override { return "forwarder"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;
};

}  // namespace quelt::relay
