// Lets the certificate authority's HTTP-01 challenge requests through to the certificate
// manager, ahead of any access protection, for rules with automatic certificates.
#pragma once

#include <memory>

#include "platform/http/handler.h"
#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class ACMECHallenger final : public Handler {
 public:
  // `h` answers the challenges; null while the certificate manager is not set up.
  explicit ACMECHallenger(std::shared_ptr<platform::http::Handler> h) : h_(std::move(h)) {}

  std::string Name() const override { return "acme-challenger"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

 private:
  const std::shared_ptr<platform::http::Handler> h_;
};

}  // namespace quelt::relay
