#include "quelt/commands/await.h"

namespace quelt::commands {

boost::asio::io_context& syncContext() {
  // Never destroyed: idle connections and timers of the API clients stay bound to it.
  static auto* ioc = new boost::asio::io_context(1);
  return *ioc;
}

}  // namespace quelt::commands
