// `configure`: log-in to the service in one of three ways, then the reconnect options, the
// region menu with the server join, and the closing text.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>

#include "ferrovane/client.h"
#include "platform/ascii.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "platform/net/address.h"
#include "quelt/commands/await.h"
#include "quelt/commands/configure.h"
#include "quelt/commands/configure_input.h"
#include "quelt/commands/configure_server.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/json_files.h"
#include "quelt/commands/server_addresses.h"
#include "quelt/commands/service.h"
#include "quelt/commands/setup_file.h"
#include "vadrel/encoding/json/file.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
namespace fv = ferrovane;
using platform::Sprintf;

// The wait comes before each check, so the first check is made two seconds after the URL is shown.
constexpr std::chrono::seconds identPollInterval{2};
// A failed request and a refused password count alike towards this limit.
constexpr int maxLoginAttempts = 5;

// The contents of the --json account file. readAuthParams fills all three fields or returns an
// error.
struct authParams {
  std::string Email;
  std::string Password;
  std::string Region;
};

// Splits the host:port setting and accepts a port from 1 to 65535 in plain decimal form.
// parseSelection stops at the first non-digit and skips a plus sign, so the number is turned back
// into text and compared: "0443" parses as 443, but "443" differs from "0443" and is refused. The
// return dereferences `split` and relies on failSetup not coming back.
std::pair<std::string, std::uint16_t> setupHostPort() {
  auto split = platform::net::SplitHostPort(hostPort);
  std::optional<int> port;
  if (split) port = parseSelection(split->second);
  if (!split || !port || *port <= 0 || *port > 65535 || std::to_string(*port) != split->second)
    failSetup(Sprintf("Error: invalid input for host:port - '%s'\n",
                      split ? "invalid port " + split->second : split.error().text()));
  return {split->first, static_cast<std::uint16_t>(*port)};
}

// Changes the record in memory only; the callers save it afterwards. Key must be set before the
// server join, because the AuthReplied calls are made with it.
void keepLogin(Configuration& config, const fv::IdentAuthResponse& reply) {
  std::lock_guard lock(configurationMutex());
  config.Key = reply.APIKey;
  config.Hostname = reply.Hostname;
}

// The timer runs on the executor of the awaiting coroutine and lives in this frame until it has
// fired.
asio::awaitable<void> sleepFor(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Shows the URL, then polls until the service reports the log-in. The number of polls has no
// limit: the loop ends with a log-in or a quota failure.
void initWithURL(Configuration& config) {
  auto ident = Await(fv::InitClient());
  if (!ident) failSetup("Error: failure in requesting ident-auth token\n");
  std::cout << "\nAuthenticate client by visiting this URL:\n"
            << ident->IdentURL << "\n"
            << std::flush;
  for (;;) {
    Await(sleepFor(identPollInterval));
    auto check = Await(fv::CheckIdentAuth(ident->Value));
    // The reply pointer is tested before its Status is read. A reply without Status means the user
    // is not done yet, and the loop goes on.
    if (check.reply && check.reply->Status && !check.error) {
      keepLogin(config, *check.reply);
      break;
    }
    // A quota can only be read from an error that came with a reply. Other errors, such as one
    // without a reply, are ignored here and the check is repeated.
    if (check.error && check.reply) {
      if (check.reply->MaxBandwidth)
        failSetup("Error: max bandwidth quota was reached, cannot create new tunnels\n");
      if (check.reply->MaxTunnels)
        failSetup("Error: max tunnels quota was reached, cannot create new tunnels\n");
    }
  }
  (void)config.Save();  // the server join saves again and reports its failure
  std::cout << "\nIdentified and authenticated!\n\n" << std::flush;
}

// Blanks around both answers are dropped, also around the password. A failed read ends the set-up
// instead of counting as a log-in attempt.
std::pair<std::string, std::string> getLogin() {
  std::cout << "\nEmail: " << std::flush;
  auto email = platform::console::ReadLine();
  if (!email) failSetup("Error: internal error - " + email.error().text() + "\n");
  std::cout << "Password: " << std::flush;
  auto password = platform::console::ReadPassword();
  if (!password) failSetup("Error: internal error - " + password.error().text() + "\n");
  return {std::string(platform::TrimSpace(*email)), std::string(platform::TrimSpace(*password))};
}

void initWithLogin(Configuration& config) {
  std::cout << "\nAuthenticate client with login credentials. Created account w/Google SSO? Use "
               "--url with 'configure'.\n"
            << std::flush;
  // Each round asks for both values again, since the request takes them over by move.
  for (int attempt = 0; attempt < maxLoginAttempts; ++attempt) {
    auto [email, password] = getLogin();
    fv::LoginRequest request{std::move(email), std::move(password)};
    auto login = Await(fv::InitWithLogin(std::move(request)));
    // keepLogin dereferences the reply, so a result without one is treated as a failed log-in too.
    if (!login || !login.reply) {
      std::cout << "Login failure...\n" << std::flush;
      continue;
    }
    keepLogin(config, *login.reply);
    (void)config.Save();
    std::cout << "\nAuthenticated!\n\n" << std::flush;
    return;
  }
  // Reached only after five failures, because a log-in that works returns from inside the loop.
  failSetup("Error: max failed attempts to login\n");
}

// Reads the three required text values; other keys in the file are ignored, and an empty text is
// accepted.
Result<authParams> readAuthParams(const std::string& path) {
  auto doc = vadrel::encoding::json::ReadFile(path);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error(path + ": expected a JSON object");
  authParams params;
  // The keys are checked in this order and the first problem is returned: with a number under
  // "password" and no "region", the error names "password".
  for (auto [key, field] : {std::pair{"email", &params.Email},
                            {"password", &params.Password},
                            {"region", &params.Region}}) {
    auto it = doc->find(key);
    if (it == doc->end()) return Error(Sprintf("%s: missing key %q", path, key));
    if (!it->is_string()) return Error(Sprintf("%s: key %q must be a text", path, key));
    *field = it->get<std::string>();
  }
  return params;
}

// Makes a single attempt, as the credentials come from a file and asking again would not change
// them. In contrast to the console log-in, a failed save ends the set-up here.
void setupLogin(Configuration& config, const authParams& params) {
  fv::LoginRequest request{params.Email, params.Password};
  auto login = Await(fv::InitWithLogin(std::move(request)));
  if (!login || !login.reply)
    failSetup("Error: login failure, check network, check credentials or account\n");
  keepLogin(config, *login.reply);
  if (auto r = config.Save(); !r)
    failSetup(Sprintf("Error: could not update configuration file - %s\n", r.error()));
}

// The order matters: the log-in supplies the key, AuthReplied is called with that key, and only
// then is a server of the file's region joined.
void initWithJSON(Configuration& config) {
  auto params = readAuthParams(jsonPath);
  if (!params) failSetup("Error: invalid auth object - " + params.error().text() + "\n");
  setupLogin(config, *params);
  auto auth = Await(fv::AuthReplied(config.Key));
  // An error without a reply has only its own text to show. With this case handled first, the next
  // line can read the service's message from the reply.
  if (auth.error && !auth.reply) failSetup("Error: internal error - " + auth.error->text() + "\n");
  if (auth.error) failSetup("Error: authentication faild - " + auth.reply->Error + "\n");
  if (auto r = setupServerWithRegion(config, params->Region); !r)
    failSetup(r.error().text() + "\n");
  std::cout << Sprintf("\nFinished configuring with '%s'\n", jsonPath) << std::flush;
}

// Needs ServerHost, so it runs after the join has stored it; the addresses shown are looked up at
// this moment.
void printNextSteps(const Configuration& config) {
  const auto addresses = lookupServerAddresses(config.ServerHost);
  std::cout << Sprintf(
                   "\nTunnel configuration:\n  Hostname: %s\n  Server: %s\n  IPv4: %s\n  IPv6: "
                   "%s\n\n",
                   config.Hostname, config.ServerHost, addresses.v4, addresses.v6)
            << Sprintf(
                   "Start the tunnel and visit URL to check its working:\n  quelt --config %s "
                   "start\n  https://%s\n\n",
                   config.ConfigPath, config.Hostname)
            << "Learn how to set up sites, ports and certificates in the documentation and "
               "tutorials:\n  https://"
            << ServiceDomain << "/docs\n  https://" << ServiceDomain << "/tutorials\n\n"
            << "Questions or feedback? Write to support@" << ServiceDomain
            << " or reach us as @ferrovane on social media.\n\n"
            << std::flush;
}

}  // namespace

// Runs the set-up in a fixed order: setupConfigFile comes first because it fills in the DoH choice
// that Init is given, the log-in must supply the key before a server can be joined, and
// commitSetup follows the last save.
void configureClient(Command&, const std::vector<std::string>&) {
  Configuration& config = setupConfigFile();
  auto [host, port] = setupHostPort();
  if (!fv::Init("", host, port, config.DoH))
    failSetup("Error: could not connect to " + ServiceDomain + " service\n");
  // --url wins over --json, and the console log-in is used when neither is given.
  if (useURL) {
    initWithURL(config);
  } else if (!jsonPath.empty()) {
    initWithJSON(config);
    commitSetup();
    return;
  } else {
    initWithLogin(config);
  }
  {
    // setupReconnect takes no lock itself, so it is held here. The scope ends before the server
    // join, which locks the same mutex to store its result.
    std::lock_guard lock(configurationMutex());
    setupReconnect(config);
  }
  if (auto r = setupNetworkServer(config); !r) failSetup(r.error().text() + "\n");
  commitSetup();
  printNextSteps(config);
}

}  // namespace quelt::commands
