// The task that drops ended sessions from a table every few minutes for the life of the process;
// tests stop it and run their own with a short period.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "vadrel/webapp/session_table.h"

namespace quelt::vadrel::webapp {

inline constexpr std::chrono::minutes SweepPeriod{5};

class Sweeper {
 public:
  // Sleeps `period`, sweeps `table`, and again, until Stop.
  static std::shared_ptr<Sweeper> Start(boost::asio::any_io_executor executor, SessionTable& table,
                                        std::chrono::steady_clock::duration period = SweepPeriod);
  // Ends the task at once; safe from any thread, more than once. Dropping the handle ends it at
  // its next wake.
  void Stop();

  struct State;
  explicit Sweeper(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Sweeper();

 private:
  std::shared_ptr<State> state_;
};

// Starts the sweeper of the process-wide table (once; later calls return the running one).
std::shared_ptr<Sweeper> StartSweeper(boost::asio::any_io_executor executor);

}  // namespace quelt::vadrel::webapp
