// Sends every visitor to another site (302), keeping the request path but not its query.
#pragma once

#include <string_view>

#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class URLRedirect final : public Handler {
 public:
  explicit URLRedirect(std::string destination) : destination_(std::move(destination)) {}

  std::string Name() const override { return "url-redirect"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

  // "scheme://host" of the target site.
  const std::string& Destination() const { return destination_; }

 private:
  std::string destination_;
};

// Keeps only the scheme and host of an http or https `redirectURL`; null for anything else.
std::shared_ptr<URLRedirect> NewURLRedirect(std::string_view redirectURL);

}  // namespace quelt::relay
