/*
 * Runs a coroutine that waits on a timer and then sweeps a session table, over and over until a
 * stop flag is seen. The loop and the Sweeper handle share one State through shared_ptr, so timer
 * and flag last until both have let go. Stop sets the flag before it posts the timer's cancel, so
 * the woken loop leaves without another sweep.
 */
#include "vadrel/webapp/sweeper.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <mutex>

namespace quelt::vadrel::webapp {

namespace asio = boost::asio;

struct Sweeper::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;  // serialises the loop with Stop's cancel
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

namespace {

// The table is held by reference and must outlive the loop; the state is held by value, so the
// coroutine's frame keeps it alive.
asio::awaitable<void> sweepLoop(std::shared_ptr<Sweeper::State> s, SessionTable& table,
                                std::chrono::steady_clock::duration period) {
  while (!s->stopped) {
    s->timer.expires_after(period);
    boost::system::error_code ec;
    // A cancelled wait lands in ec instead of throwing; the flag alone decides whether to go on.
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stopped) break;
    table.Sweep();
  }
}

}  // namespace

std::shared_ptr<Sweeper> Sweeper::Start(asio::any_io_executor executor, SessionTable& table,
                                        std::chrono::steady_clock::duration period) {
  auto state = std::make_shared<State>(std::move(executor));
  asio::co_spawn(state->strand, sweepLoop(state, table, period), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "session sweeper ended: %s\n", x.what());
    } catch (...) {
      std::fputs("session sweeper ended\n", stderr);
    }
  });
  return std::make_shared<Sweeper>(std::move(state));
}

void Sweeper::Stop() {
  if (state_->stopped.exchange(true)) return;
  // On the strand the cancel cannot fall between the loop's flag check and its wait, where it
  // would be lost.
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

// Only the flag: the executor may already be gone when a process-wide handle is destroyed, and
// the task ends at its next wake.
Sweeper::~Sweeper() {
  state_->stopped = true;
}

std::shared_ptr<Sweeper> StartSweeper(asio::any_io_executor executor) {
  static std::mutex mu;
  static std::shared_ptr<Sweeper> running;
  std::lock_guard lock(mu);
  if (!running) running = Sweeper::Start(std::move(executor), Sessions());
  return running;
}

}  // namespace quelt::vadrel::webapp
