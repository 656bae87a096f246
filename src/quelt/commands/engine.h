// The engine a long-running command runs on: the process's shards (one io_context and one
// thread each, at most four). The command's main task runs on the first; when it ends, the
// process ends with the status it returned, through the one exit path that flushes the logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace quelt::commands {

// `main` makes the command's main task; never returns.
[[noreturn]] void RunEngine(const std::function<boost::asio::awaitable<int>()>& main);

}  // namespace quelt::commands
