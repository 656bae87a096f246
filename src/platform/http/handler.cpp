/*
 * Adapts a plain function to the Handler interface: MakeHandler stores it in an object whose
 * ServeHTTP awaits it until its coroutine ends.
 */
#include "platform/http/handler.h"

namespace quelt::platform::http {
namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    co_await fn_(w, r);
  }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

}  // namespace quelt::platform::http
