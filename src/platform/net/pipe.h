// An in-memory duplex connection: two Stream ends joined by a bounded buffer per direction.
// A write completes only once all of its bytes are buffered (whole writes); closing one end wakes
// the other: its reads see the buffered bytes and then end of stream, its writes fail.
#pragma once

#include <cstddef>

#include "platform/net/stream.h"

namespace quelt::platform::net {

inline constexpr std::size_t kPipeCapacity = 64 * 1024;

struct Pipe {
  explicit Pipe(const asio::any_io_executor& executor, std::size_t capacity = kPipeCapacity);

  Stream first;
  Stream second;
};

}  // namespace quelt::platform::net
