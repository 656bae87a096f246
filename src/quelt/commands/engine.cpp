#include "quelt/commands/engine.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/process/exit.h"

namespace quelt::commands {

namespace asio = boost::asio;

void RunEngine(const std::function<asio::awaitable<int>()>& main) {
  // Never destroyed: tasks still hold it when the process ends.
  auto* ioc = new asio::io_context;
  auto work = asio::make_work_guard(*ioc);
  std::atomic<int> status{0};
  asio::co_spawn(*ioc, main(), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cout << "Error: " << x.what() << '\n';
      } catch (...) {
        std::cout << "Error: unexpected failure\n";
      }
      s = 1;
    }
    status = s;
    ioc->stop();
  });
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([ioc] { ioc->run(); });
  ioc->run();
  for (auto& t : pool) t.join();
  platform::process::Exit(status);
}

}  // namespace quelt::commands
