// The welcome page of a rule with nothing to serve yet: proof that the tunnel works.
#pragma once

#include <string_view>

#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class HelloWorld final : public Handler {
 public:
  std::string Name() const override { return "helloworld"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;
};

// The page's HTML.
std::string_view WelcomePage();

}  // namespace quelt::relay
