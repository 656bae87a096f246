// Runs a test body written as a coroutine on a shard set, as the engine runs, and rethrows what
// escaped it; a body that does not finish in time fails the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "platform/shards.h"

namespace quelt::testing {

// Runs a test body on a shard set of `count` shards installed as the process's (the body starts
// on shard 0 and gets the set), as the engine runs; shard-ownership checks are live there.
template <class Body>
void RunOnShards(Body&& body, std::size_t count,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  platform::Shards shards(count);
  platform::InstallShards(&shards);
  std::exception_ptr error;
  std::atomic<bool> done{false};
  boost::asio::steady_timer grace(shards.at(0));
  boost::asio::steady_timer deadline(shards.at(0), limit);
  deadline.async_wait([&](auto ec) {
    if (!ec) shards.Stop();
  });
  boost::asio::co_spawn(shards.executor(0), body(shards), [&](std::exception_ptr e) {
    error = e;
    done = true;
    deadline.cancel();
    grace.expires_after(std::chrono::milliseconds(100));
    grace.async_wait([&](auto) { shards.Stop(); });
  });
  shards.Run();
  platform::InstallShards(nullptr);
  if (!done) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
    return;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace quelt::testing
