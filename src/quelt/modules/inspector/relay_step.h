// The inspector's step in a rule's handler chain: the request is written to its capture file
// and read back from there, and the answer passes a writer that keeps a copy for the page.
#pragma once

#include <memory>

#include "platform/http/listener.h"
#include "quelt/modules/relay/handler.h"

namespace quelt::inspector {

class Relay final : public relay::Handler {
 public:
  // `listener` is the rule server's plain entry that replays go through.
  explicit Relay(std::shared_ptr<platform::http::Listener> listener)
      : listener_(std::move(listener)) {}

  std::string Name() const override { return "inspector"; }
  boost::asio::awaitable<relay::Served> Serve(std::shared_ptr<relay::Session> session,
                                              relay::WriterPtr writer,
                                              relay::RequestPtr request) override;

 private:
  std::shared_ptr<platform::http::Listener> listener_;
};

}  // namespace quelt::inspector
