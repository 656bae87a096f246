// Work for an object another shard owns goes there through Cross, one message each, counted by
// kind so that a benchmark or test shows where the data path leaves its shard.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <utility>

#include "platform/shards.h"

namespace quelt::tunnel {

enum class Crossing : std::size_t {
  FlowPayload,  // a data connection's frames for a flow of another shard
  FlowClose,    // a flow closed from off its shard lets its inbox go there
  BulkAdmit,    // the helper that sent a bulk batch has the owner admit parked writes
  kKinds,
};

namespace detail {
inline std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Crossing::kKinds)>
    crossings{};
}

inline std::uint64_t CrossingCount(Crossing kind) {
  return detail::crossings[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

// Runs `work` on the shard of `to`: here at once when that is the calling thread's (or `to` is no
// shard's), else as a message posted there (in the order this thread posts them), counted as a
// crossing of `kind`.
template <class Work>
void Cross(Crossing kind, const boost::asio::any_io_executor& to, Work&& work) {
  if (platform::OnOwnShard(to)) {
    std::forward<Work>(work)();
    return;
  }
  detail::crossings[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(to, std::forward<Work>(work));
}

}  // namespace quelt::tunnel
