/*
 * Polls for the certificates of rules with UseLetsEnc and prints the table once, when the last has
 * arrived or the time limit has passed. Rows start as "--" and are filled in place through
 * pointers into records, so the rows must stay put while the loop runs.
 */
#include "quelt/commands/cert_state.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quelt/commands/records_status.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/session_extras.h"

namespace quelt::commands {

namespace asio = boost::asio;

asio::awaitable<void> printCertsLE(std::vector<std::shared_ptr<hubs::HttpService>> https) {
  TableRecords records;
  std::vector<certLE*> pending;
  for (const auto& rule : https)
    if (rule && rule->UseLetsEnc) pending.push_back(&records.Emplace<certLE>(rule->Domain, "--"));
  if (records.empty()) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + certPollLimit;
  // At 5 s a round within 90 s this makes at most 18 rounds; a round already begun is finished.
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(certPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<certLE*> waiting;
    for (certLE* record : pending) {
      auto expiry = co_await availableCertExpiry(record->Domain);
      if (!expiry) {
        waiting.push_back(record);
        continue;
      }
      record->State = "Available";
      record->Expiry = *expiry;
    }
    pending = std::move(waiting);
  }
  printText(records.String());
}

}  // namespace quelt::commands
