// The single-instance step of `start`: the monitor-port check, the exclusive lock on
// "<config path>.lock", and the monitor listener, in that order. The lock decides whether an
// instance runs, and is kept until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/error.h"

namespace quelt::process {

// What `start` prints (and logs as an error) before it exits with status 1.
inline constexpr std::string_view AlreadyRunningText =
    "Error: an instance of this tunnel is already running.";

enum class Claim {
  Acquired,        // this process is the tunnel's one instance now
  AlreadyRunning,  // another instance holds the lock (a program on the monitor port alone is
                   // no instance)
};

// Failures of the check come back as they are ("Error: %s"); failures to take the lock or to
// listen read "could not create local listener to lock tunnel - <reason>". The listener runs on
// the caller's executor.
boost::asio::awaitable<Result<Claim>> ClaimInstance();

}  // namespace quelt::process
