// Sends the request on under another Host (an upstream that only answers to its own name); the
// rule's domain goes along as X-Forwarded-Host.
#pragma once

#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class HostRewrite final : public Handler {
 public:
  // `original`: the rule's domain; `host`: the Host to send on.
  HostRewrite(std::string original, std::string host)
      : original_(std::move(original)), host_(std::move(host)) {}

  std::string Name() const override { return "host-rewriter"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

 private:
  std::string original_;
  std::string host_;
};

}  // namespace quelt::relay
