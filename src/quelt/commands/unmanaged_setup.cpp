// Set-up against a self-hosted relay server: `unmanaged configure` with a registration token or
// a pre-generated key, `unmanaged shutdown`, and the unattended set-up that `start` runs from
// the environment.
#include <cstdlib>
#include <iostream>

#include "hubs/client.h"
#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/configure.h"
#include "quelt/commands/configure_input.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/json_files.h"
#include "quelt/commands/setup_file.h"
#include "quelt/commands/start_stages.h"
#include "quelt/tun_service.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// The gateway switch of the unattended set-up.
bool enableGateway = false;

// An unset variable and an empty one look alike to callers. The test is needed because a
// std::string must not be built from null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The match is exact: "TRUE", "yes" and an unset variable all count as off.
bool envSwitch(const char* name) {
  const std::string v = env(name);
  return v == "1" || v == "true";
}

// A set variable that holds a decimal number replaces the flag value.
void envNumber(const char* name, int& value) {
  // Converting the number back and comparing admits only the plain spelling: "30" is taken, while
  // "030" and "30s" leave the flag value in place.
  if (const char* v = std::getenv(name); v && *v)
    if (auto n = parseSelection(v); n && std::to_string(*n) == v) value = *n;
}

[[noreturn]] void failLine(const std::string& line) {
  std::cout << line << "\n";
  platform::process::Exit(1);
}

// Takes the lock itself, so both callers let go of theirs first. The key and hostname stored are
// the ones the server answered with, which need not equal what was requested.
void storeRegistration(Configuration& config, const std::string& host,
                       const hubs::RegisterResponse& reply) {
  std::lock_guard lock(configurationMutex());
  config.ServerHost = host;
  config.ServerKey = reply.Key;
  config.Hostname = reply.Hostname;
}

// The other fields come from shared variables that either the command line or initAutoConfVars has
// filled. The ID is a parameter because the unattended set-up sends an empty one.
hubs::RegisterRequest registration(std::string id) {
  hubs::RegisterRequest request;
  request.Token = registrationToken;
  request.ID = std::move(id);
  request.Hostname = tunnelHostname;
  request.Name = tunnelName;
  return request;
}

}  // namespace

// Marks the configuration as unmanaged, obtains credentials, saves, and commits the set-up last.
// The code relies on failSetup not returning, since the lines after each call use the value just
// checked.
void configureUnmanaged(Command& cmd, const std::vector<std::string>&) {
  if (unmanagedHostname.empty()) {
    cmd.PrintUsage();
    return;
  }
  Configuration& config = setupConfigFile();
  {
    // The lock covers only the field writes, so it is not held while the registration waits for
    // the server.
    std::lock_guard lock(configurationMutex());
    config.Unmanaged = true;
    config.DoH = useDoH;
    setupReconnect(config);
  }
  if (!registrationToken.empty()) {
    auto client = hubs::Client::NewClientWithAddr("https://" + unmanagedHostname, config.DoH);
    if (!client) failSetup(Sprintf("Error: internal err - %s\n", client.error()));
    auto reply = Await((*client)->Register(registration(registrationID)));
    // A result can lack a reply without carrying an error, hence the fallback text.
    if (!reply || !reply.reply)
      failSetup(Sprintf("Error: response from server - %s\n",
                        reply.error ? reply.error->text() : std::string("no reply")));
    storeRegistration(config, unmanagedHostname, *reply.reply);
  } else if (unmanagedKey.empty()) {
    failSetup("You must provide a valid registration token!\n\n");
  } else {
    // A key given by hand is stored without asking the server, so a wrong one shows up only at a
    // later login. Hostname keeps its earlier value.
    std::lock_guard lock(configurationMutex());
    config.ServerHost = unmanagedHostname;
    config.ServerKey = unmanagedKey;
  }
  if (auto r = config.Save(); !r) failSetup(Sprintf("Error: internal error - %s\n", r.error()));
  commitSetup();
  std::cout << "Unmanaged client configured!\n" << std::flush;
}

// Both local checks come before the login, so an unsuitable configuration opens no session.
void shutdownTunUnmanaged(Command&, const std::vector<std::string>&) {
  const Configuration& config = configuration();
  if (!config.Unmanaged)
    failLine("Error: command can only be used with unmanaged (self-hosted) configurations.");
  if (!config.IsValid())
    failLine("Error: configuration does not look valid (no server key or hostname).");
  auto session = Await(GetTunService());
  if (session.error) {
    std::cout << Sprintf("Error: could not authenticate with server - %s\n", *session.error);
    // Exit does not unwind the stack, so the service is closed by hand before it.
    Await(CloseTunService());
    platform::process::Exit(1);
  }
  // Deleting needs the open session. The close follows before the result is examined, so success
  // and failure both log out.
  auto deleted = Await(session.client->DeleteAuthKey(config.ServerKey));
  Await(CloseTunService());
  if (!deleted) {
    std::cout << Sprintf("Error: could not authenticate with server - %s\n", *deleted.error);
    platform::process::Exit(1);
  }
  std::cout << "Deleted authentication key on server, this tunnel is no longer usable.\n"
            << std::flush;
}

// Must run before autoConfigureTun, which reads these variables. The strings are overwritten even
// when their variable is unset, whereas the two numbers keep their flag values. True means that
// both the host and the token are present, the least a registration needs.
bool initAutoConfVars() {
  unmanagedHostname = env("TALVIK_HOSTNAME");
  registrationToken = env("REGISTRATION_TOKEN");
  tunnelName = env("TUNNEL_NAME");
  tunnelHostname = env("TUNNEL_HOSTNAME");
  envNumber("RECONNECT_INTERVAL", reconnectInterval);
  envNumber("RECONNECT_ATTEMPTS", reconnectAttempts);
  useDoH = envSwitch("USE_DOH");
  enableGateway = envSwitch("ENABLE_GATEWAY");
  return !unmanagedHostname.empty() && !registrationToken.empty();
}

// The unattended counterpart of configureUnmanaged: it returns errors to its caller, and each
// error path calls restoreSetup first. The set-up is committed only once the save has succeeded.
Result<void> autoConfigureTun() {
  Configuration& config = setupConfigFile();
  {
    std::lock_guard lock(configurationMutex());
    config.Unmanaged = true;
    config.DoH = useDoH;
    // When the switch is off, the gateway setting is left as it is and not cleared.
    if (enableGateway) config.Gateway = GatewayConfig{80, 443};
    setupReconnect(config);
  }
  auto client = hubs::Client::NewClientWithAddr("https://" + unmanagedHostname, config.DoH);
  if (!client) {
    restoreSetup();
    return client.error();
  }
  // The logout comes before the reply is examined, so it happens on both outcomes; its own result
  // is dropped because only the registration decides what follows.
  auto reply = Await((*client)->Register(registration("")));
  (void)Await((*client)->Logout());
  if (!reply || !reply.reply) {
    restoreSetup();
    return reply.error ? *reply.error : Error("no reply to the registration");
  }
  storeRegistration(config, unmanagedHostname, *reply.reply);
  // By now storeRegistration has released the mutex. This lock lasts to the end of the function
  // and so covers the save together with the restore or commit after it.
  std::lock_guard lock(configurationMutex());
  if (auto r = config.Save(); !r) {
    restoreSetup();
    return r.error();
  }
  commitSetup();
  return platform::ok();
}

}  // namespace quelt::commands
