// Runs one call of the service or server API to its end from a command handler that is not on
// the engine (configure, info, the pre-run). One io_context for the whole process, so clients
// whose idle connections it owns stay usable from one call to the next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace quelt::commands {

boost::asio::io_context& syncContext();

template <class T>
T Await(boost::asio::awaitable<T> task) {
  auto& ioc = syncContext();
  std::exception_ptr error;
  bool done = false;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Slot out{};
  auto finish = [&](std::exception_ptr e, auto&&... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) out.emplace(std::move(value)...);
    }
    done = true;
  };
  if (ioc.stopped()) ioc.restart();
  auto work = boost::asio::make_work_guard(ioc);
  boost::asio::co_spawn(ioc, std::move(task), finish);
  while (!done) ioc.run_one();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace quelt::commands
