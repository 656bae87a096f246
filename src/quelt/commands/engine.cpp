/*
 * Runs a command's main task to its end and turns its result into the process status. The main
 * task and the regular return of freed memory are both spawned on the first shard before Run
 * starts. When the main task ends, its handler stores the status and stops the shards, which lets
 * Run return and the exit follow.
 */
#include "quelt/commands/engine.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <iostream>

#include "platform/freed_memory.h"
#include "platform/net/descriptors.h"
#include "platform/process/exit.h"
#include "platform/shards.h"
#include "tunnel/task.h"

namespace quelt::commands {

namespace asio = boost::asio;

void RunEngine(const std::function<asio::awaitable<int>()>& main) {
  platform::net::RaiseDescriptorLimit();
  // Never destroyed: tasks still hold their shards when the process ends.
  auto* shards = new platform::Shards(platform::DefaultShardCount());
  platform::InstallShards(shards);
  shards->PollBeforeSleep();
  std::atomic<int> status{0};
  // Off the data path: the check runs on the blocking pool.
  asio::co_spawn(shards->executor(0), platform::ReturnFreedMemory(std::chrono::seconds(10)),
                 tunnel::LogTaskEnd("freed memory return"));
  // The handler refers to locals of RunEngine by reference; they outlive it because this function
  // does not return.
  asio::co_spawn(shards->executor(0), main(), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cout << "Error: " << x.what() << '\n';
      } catch (...) {
        std::cout << "Error: unexpected failure\n";
      }
      // An exception replaces whatever status came with it, so the process ends with 1.
      s = 1;
    }
    status = s;
    shards->Stop();
  });
  shards->Run();
  platform::process::Exit(status);
}

}  // namespace quelt::commands
