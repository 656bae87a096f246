// The engine a long-running command runs on: one io_context driven by a small pool of threads
// (at most four). The command's main task runs there; when it ends, the process ends with the
// status it returned, through the one exit path that flushes the logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace quelt::commands {

// `main` makes the command's main task; never returns.
[[noreturn]] void RunEngine(const std::function<boost::asio::awaitable<int>()>& main);

}  // namespace quelt::commands
