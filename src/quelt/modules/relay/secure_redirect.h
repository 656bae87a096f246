// Sends plain-HTTP visitors to the same URL over HTTPS (301), unless a proxy in front already
// terminated TLS (X-Forwarded-Proto "https").
#pragma once

#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class SecureRedirect final : public Handler {
 public:
  std::string Name() const override { return "secure-redirect"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;
};

// The path as it goes into a redirect target: as received, escapes kept.
std::string RedirectPath(const platform::http::Request& request);

}  // namespace quelt::relay
