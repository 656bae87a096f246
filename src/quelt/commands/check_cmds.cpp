// `check`: connectivity diagnostics. Each name lookup, connection and log-in runs once through
// DNS-over-HTTPS and once through the system resolver, one table row per test.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>

#include "doh/dial.h"
#include "doh/lookup.h"
#include "ferrovane/client.h"
#include "platform/format.h"
#include "platform/http/url.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/records_session.h"
#include "quelt/commands/records_status.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/service.h"
#include "quelt/commands/tables.h"
#include "quelt/commands/tree.h"
#include "quelt/configuration.h"
#include "quelt/tun_service.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
using platform::Sprintf;

// Where the service's web API is reached: HostPort, or the override's host and port.
struct ServiceAddress {
  std::string host;
  std::uint16_t port = 443;
};

// An override that is unset, empty or not a valid URL falls through to hostPort.
ServiceAddress serviceAddress() {
  ServiceAddress out;
  if (const char* env = std::getenv("QUELT_SERVICE_URL"); env && *env) {
    if (auto url = platform::http::ParseURL(env)) {
      out.host = url->host();
      if (auto ep = platform::http::EndpointOf(*url)) out.port = ep->port;
      return out;
    }
  }
  // Without a port the split fails and the whole text is the host.
  auto split = platform::net::SplitHostPort(hostPort);
  out.host = split ? split->first : hostPort;
  return out;
}

// A host with its port kept, else with `port` added.
std::string withPort(const std::string& host, std::uint16_t port) {
  // With port 443, "relay.example:8443" stays as it is and "relay.example" becomes
  // "relay.example:443".
  if (platform::net::SplitHostPort(host)) return host;
  return platform::net::JoinHostPort(host, port);
}

std::string withoutPort(const std::string& host) {
  auto split = platform::net::SplitHostPort(host);
  return split ? split->first : host;
}

// What one test puts in its table row; value is filled by a passed lookup and left empty by the
// other tests.
struct Outcome {
  std::string result;
  std::string value;
};

// Runs the test to its end on this thread and builds its row. The steady clock keeps a change of
// the system time out of the measured duration.
template <class F>
checkRecord timed(std::string name, F test) {
  const auto start = std::chrono::steady_clock::now();
  Outcome out = test();
  const auto took = std::chrono::steady_clock::now() - start;
  return checkRecord(std::chrono::duration_cast<std::chrono::nanoseconds>(took), std::move(name),
                     std::move(out.result), std::move(out.value));
}

// A lookup that succeeds with an empty list is kept apart from a failed one; of several addresses
// the first is shown.
Outcome lookupOutcome(const Result<std::vector<std::string>>& found) {
  if (!found) return {found.error().text(), ""};
  if (found->empty()) return {"No Results", ""};
  return {"Passed", found->front()};
}

// Reduces the reply to the same list of strings as localLookup, so that lookupOutcome can judge
// both.
asio::awaitable<Result<std::vector<std::string>>> dohLookup(std::string host) {
  auto reply = co_await doh::LookupAddr(std::move(host));
  if (!reply) co_return reply.error();
  std::vector<std::string> data;
  for (const auto& a : reply->Answers) data.push_back(a.Data);
  co_return data;
}

// The service name is left empty because just the addresses of the endpoints are used, not their
// ports.
asio::awaitable<Result<std::vector<std::string>>> localLookup(std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  // redirect_error puts the failure into ec; without it the exception would pass through Await and
  // end the whole run instead of filling one row.
  if (ec)
    co_return Error(
        Sprintf("lookup %s: %s", host,
                ec == asio::error::host_not_found ? std::string("no such host") : ec.message()),
        ec);
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  co_return out;
}

// The test is over once the connection stands, so the stream is closed at once and nothing is sent
// on it.
Outcome connectOutcome(const Result<platform::net::Stream>& conn) {
  if (conn) {
    conn->close();
    return {"Passed", ""};
  }
  // A timeout can come as Asio's code or as the standard errc; both get the same wording.
  if (conn.error().is(make_error_code(asio::error::timed_out)) ||
      conn.error().is(std::make_error_code(std::errc::timed_out)))
    return {"Connection Timed-Out", ""};
  return {conn.error().text(), ""};
}

// Needs an address with a port, and gives the dial at most 10 s so that a silent host cannot hold
// up the table.
asio::awaitable<Result<platform::net::Stream>> localDial(std::string address) {
  auto split = platform::net::SplitHostPort(address);
  if (!split) co_return split.error();
  co_return co_await platform::net::Dial(
      split->first, static_cast<std::uint16_t>(std::stoi(split->second)), std::chrono::seconds(10));
}

// An empty key is reported without touching the network. Init comes before Auth because Auth is
// given just the key: the address and the DoH choice reach the client through Init.
Outcome checkQueltAuth(const std::string& key, const ServiceAddress& service, bool useDOH) {
  if (key.empty()) return {"invalid (zero-length) key, need to configure tunnel", ""};
  if (auto init = ferrovane::Init("https", service.host, service.port, useDOH); !init)
    return {init.error().text(), ""};
  if (auto auth = Await(ferrovane::Auth(key)); !auth) return {auth.error().text(), ""};
  return {"Passed", ""};
}

// Logs in to the tunnel server with the configured host and key; a missing one is reported before
// a connection is tried.
Outcome checkServerAuth(bool useDOH) {
  {
    // Held for this block alone, so the lock is free again before the slow network calls below.
    std::lock_guard lock(configurationMutex());
    const Configuration& c = configuration();
    if (c.ServerHost.empty())
      return {"invalid (zero-length) server host, need to configure tunnel", ""};
    if (c.ServerKey.empty())
      return {"invalid (zero-length) server key, need to configure tunnel", ""};
    // GetTunService takes no arguments, so the choice is handed over in the shared configuration;
    // the copy that check() made does not see it.
    configuration().DoH = useDOH;
  }
  auto service = Await(GetTunService());
  if (service.error) return {service.error->text(), ""};
  // Previous is the session this log-in has displaced; its details are printed at once, ahead of
  // the results table.
  if (service.auth && service.auth->Previous) {
    printLine(
        "Warning: the 'check' command authenticates with the server which terminates an existing "
        "tunnel session");
    std::ostringstream table;
    printTunSession(service.auth->Previous, table);
    printText(table.str());
  }
  // Gives up the session just opened before the next row logs in with the other DoH setting.
  Await(CloseTunService());
  return {"Passed", ""};
}

// Runs the tests one after another, in the order of the rows: lookups, connections, log-ins, with
// DoH before local in each pair. A managed configuration gives 12 rows; an unmanaged one skips the
// service's and gives 6.
TableRecords executeChecks(const Configuration& config) {
  TableRecords rows;
  const bool managed = !config.Unmanaged;
  const ServiceAddress service = serviceAddress();
  // A lookup needs the bare host and a connection needs a port, so both forms are derived from
  // ServerHost.
  const std::string serverHost = withoutPort(config.ServerHost);
  const std::string serverAddr = withPort(config.ServerHost, 443);
  const std::string serviceAddr = platform::net::JoinHostPort(service.host, service.port);

  // Await blocks inside timed, so the row is complete when it is added and the captured references
  // are still alive.
  auto lookupRow = [&](const std::string& host, bool doh) {
    rows.Add(std::make_unique<checkRecord>(timed(
        "DNS lookup " + host + (doh ? " (DOH)" : " (local)"),
        [&] { return lookupOutcome(doh ? Await(dohLookup(host)) : Await(localLookup(host))); })));
  };
  auto connectRow = [&](const std::string& label, const std::string& address, bool doh) {
    rows.Add(std::make_unique<checkRecord>(
        timed("Connect to " + label + (doh ? " (DOH)" : " (local)"), [&] {
          return connectOutcome(doh ? Await(doh::Dial("tcp", address)) : Await(localDial(address)));
        })));
  };
  // The two log-in tests are different lambdas; std::function lets one helper take both.
  auto authRow = [&](const std::string& label, std::function<Outcome()> test, bool doh) {
    rows.Add(std::make_unique<checkRecord>(
        timed("Authenticate on " + label + (doh ? " (DOH)" : " (local)"), test)));
  };

  for (bool doh : {true, false})
    if (managed) lookupRow(service.host, doh);
  for (bool doh : {true, false}) lookupRow(serverHost, doh);
  for (bool doh : {true, false})
    if (managed) connectRow(service.host, serviceAddr, doh);
  for (bool doh : {true, false}) connectRow(config.ServerHost, serverAddr, doh);
  for (bool doh : {true, false})
    if (managed)
      authRow(
          service.host, [&, doh] { return checkQueltAuth(config.Key, service, doh); }, doh);
  for (bool doh : {true, false})
    authRow(
        config.ServerHost, [doh] { return checkServerAuth(doh); }, doh);
  return rows;
}

void check(Command&, const std::vector<std::string>&) {
  Configuration config;
  {
    // Works on a copy because checkServerAuth takes the same lock later, while the tests are
    // running.
    std::lock_guard lock(configurationMutex());
    config = configuration();
  }
  if (!config.IsValid()) {
    printText("Error: tunnel does not appear configured correctly.\n");
    platform::process::Exit(1);
  }
  printText("Running client and networks test, please wait...\n\n");
  printLine("Notes:");
  printLine("* DOH - DNS-over-HTTPS (cloudflare)");
  printLine("* Local - Using local DNS resolver and system settings\n\n");
  // The table appears after the last test has ended, which is why the text asking to wait is
  // printed first.
  const TableRecords rows = executeChecks(config);
  std::ostringstream out;
  rows.Print(out);
  out << "\n";
  printText(out.str());
}

}  // namespace

// Fills CheckCmd, which main passes to AddCommand, so it has to run before that.
void InitCheckCmds() {
  CheckCmd = NewCommand("check", "Performs client and networks checks to help diagnose issues");
  CheckCmd->SetRun(initCommands(check, true));
}

}  // namespace quelt::commands
