/*
 * Fails each resolve with a fixed error, attaching no local end.
 */
#include "tunnel/resolver.h"

namespace quelt::tunnel {

boost::asio::awaitable<Result<void>> NullResolver::Resolve(std::uint64_t, std::shared_ptr<Conn>) {
  co_return Error("null resolving does nothing");
}

}  // namespace quelt::tunnel
