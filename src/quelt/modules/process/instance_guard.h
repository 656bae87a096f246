// Keeps two `start` runs of one configuration apart: the running client listens on a random
// loopback port and records it in the configuration's "monitor" record; a later run that can
// connect to the recorded port knows another instance is running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/error.h"

namespace quelt::process {

inline constexpr std::uint16_t kPortBase = 30000;
inline constexpr std::int64_t kPortRange = 20000;
inline constexpr int kPortTries = 10;
inline constexpr std::chrono::milliseconds kCheckWaitBase{50};
inline constexpr std::int64_t kCheckWaitRangeMs = 500;
inline constexpr std::chrono::seconds kAcceptedLinger{1};

// True when the in-memory configuration records a monitor port and a connection to it on
// 127.0.0.1 opens (it is closed at once). Never fails: no connection means no instance.
boost::asio::awaitable<Result<bool>> Check();
// Check after a random wait of 50 to 549 ms, so simultaneous starts spread out.
boost::asio::awaitable<Result<bool>> CheckWithWait();

// Listens on a random loopback port, serves it from a task on `executor` for as long as that
// executor runs, records the port in the configuration's "monitor" record and saves the
// configuration. A save error is returned with the listener left open.
Result<void> Acquire(const boost::asio::any_io_executor& executor);
// The same with the port choice given; tests use it to steer the tries.
Result<void> Acquire(const boost::asio::any_io_executor& executor,
                     const std::function<std::uint16_t()>& pickPort);

}  // namespace quelt::process
