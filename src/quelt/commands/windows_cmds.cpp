// `windows`: the client as a service of the operating system's service manager, which runs
// `windows start` with the configuration that was used at install time.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/format.h"
#include "platform/path_error.h"
#include "platform/process/exit.h"
#include "platform/service/service.h"
#include "platform/shards.h"
#include "platform/trusted_path.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/session_client.h"
#include "quelt/commands/start_cmd.h"
#include "quelt/commands/tree.h"
#include "quelt/configuration.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
namespace svc = platform::service;
using platform::Sprintf;

// A server that does not answer the log-out does not hold up the stop.
constexpr std::chrono::seconds logoutLimit{3};

svc::Config serviceConfig() {
  svc::Config c;
  c.Name = "Ferrovane";
  c.DisplayName = "Ferrovane";
  c.Description = "Ferrovane client Windows service.";
  return c;
}

[[noreturn]] void fail(const std::string& text) {
  std::cout << text << std::flush;
  platform::process::Exit(1);
}

asio::awaitable<void> logoutSession(std::shared_ptr<hubs::Client> client) {
  (void)co_await client->Logout(logoutLimit);
}

// What the service manager starts and stops: the `start` handler with the command and
// arguments that `windows start` was given.
class winService : public svc::Interface {
 public:
  winService(Command& cmd, std::vector<std::string> args) : cmd_(cmd), args_(std::move(args)) {}

  Result<void> Start() override {
    runsAsService = true;
    std::thread([this] { startTun(cmd_, args_); }).detach();
    return platform::ok();
  }

  // The session's client is used on the engine, so its log-out runs there too.
  Result<void> Stop() override {
    auto client = sessionClient();
    auto* shards = platform::InstalledShards();
    if (!client || !shards) return platform::ok();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(shards->executor(0), logoutSession(std::move(client)),
                   [done](std::exception_ptr) { done->set_value(); });
    finished.wait_for(logoutLimit + std::chrono::seconds(1));
    return platform::ok();
  }

 private:
  Command& cmd_;
  std::vector<std::string> args_;
};

bool lowPort(std::int32_t port) {
  return port > 0 && port < 1024;
}

// The local ports the tunnel listens on: a low one needs the one capability to bind it.
bool listensOnALowPort(const Configuration& cfg) {
  if (cfg.Gateway && (lowPort(cfg.Gateway->Http) || lowPort(cfg.Gateway->Tls))) return true;
  if (cfg.Proxies && lowPort(cfg.Proxies->Socks)) return true;
  for (const auto& map : cfg.PortMaps)
    if (map && map->Transport == "tcp" && lowPort(map->ListenPort)) return true;
  return false;
}

std::string userName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? std::string(gr->gr_name) : std::to_string(gid);
}

// The service runs as the owner of its configuration (with that owner's own group), writes only
// the configuration's folder and binds a low port only when one is configured.
void confine(svc::Config& c, const std::string& path, const struct stat& owner, bool lowPorts) {
  const passwd* pw = ::getpwuid(owner.st_uid);
  c.User = userName(owner.st_uid);
  c.Group = groupName(pw ? pw->pw_gid : owner.st_gid);
  c.WritablePaths = {std::filesystem::path(path).parent_path().string()};
  if (lowPorts) c.Capabilities = {"CAP_NET_BIND_SERVICE"};
}

void winServiceInstall(Command&, const std::vector<std::string>&) {
  std::string path;
  bool lowPorts = false;
  {
    std::lock_guard lock(configurationMutex());
    if (!configuration().IsValid())
      fail("Error: configuration is not valid, is the tunnel configured?");
    path = configuration().ConfigPath;
    lowPorts = listensOnALowPort(configuration());
  }
  // The service starts in another working folder: it gets the configuration's absolute path.
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(path, ec); !ec) path = abs.lexically_normal().string();
  struct stat owner;
  if (::lstat(path.c_str(), &owner) != 0)
    fail(Sprintf("Error: could not install service - %s\n",
                 platform::PathError("stat", path, errno)));
  // The service runs as the configuration's owner, who may change it: anyone else who can could
  // make the service serve or run what they like with that owner's rights, as could whoever can
  // change what the unit runs.
  if (auto trusted = platform::CheckOnlyOwnerCanChange(path, owner.st_uid); !trusted)
    fail(Sprintf("Error: could not install service - %s\n",
                 Error::context("refusing the configuration", trusted.error())));
  svc::Config c = serviceConfig();
  c.Arguments = {"windows", "start", "--config", path};
  c.Option = {
      {"OnFailure", "restart"}, {"OnFailureDelayDuration", "5s"}, {"StartType", "automatic"}};
  confine(c, path, owner, lowPorts);
  auto service = svc::New(nullptr, std::move(c));
  if (!service) fail(Sprintf("Error: could not create service shim - %s\n", service.error()));
  if (auto trusted = platform::CheckOnlyOwnerCanChange(service->Executable()); !trusted)
    fail(Sprintf("Error: could not install service - %s\n",
                 Error::context("refusing to run the executable", trusted.error())));
  if (auto r = service->Install(); !r)
    fail(Sprintf("Error: could not install service - %s\n", r.error()));
  std::cout << "Windows service installed.  Use 'Services' program to start/stop and change "
               "auto-start properties for this service.\n"
            << std::flush;
}

void winServiceUninstall(Command&, const std::vector<std::string>&) {
  auto service = svc::New(nullptr, serviceConfig());
  if (!service) fail(Sprintf("Error: could not create service shim - %s\n", service.error()));
  if (auto r = service->Uninstall(); !r)
    fail(Sprintf("Error: could not uninstall service - %s\n", r.error()));
  std::cout << "Windows service uninstalled.\n" << std::flush;
}

void winServiceStart(Command& cmd, const std::vector<std::string>& args) {
  // Lives until the process ends: the tunnel's thread holds it.
  static winService program(cmd, args);
  auto service = svc::New(&program, serviceConfig());
  if (!service) fail(Sprintf("Error: could not create service shim - %s\n", service.error()));
  if (auto r = service->Run(); !r) fail(Sprintf("Error: failed to run service - %s\n", r.error()));
  std::cout << std::flush;
  // The tunnel's threads may still run: the process ends through the one exit path.
  platform::process::Exit(0);
}

}  // namespace

void InitWindowsCmds() {
  WindowsCmd = NewCommand("windows", "Manage Windows services");
  WindowsCmd->SetRun(printUsage);

  auto install = NewCommand("install", "Install a Windows service for client (run as admin)");
  install->SetRun(initCommands(winServiceInstall, false));
  WindowsCmd->AddCommand(install);

  auto uninstall = NewCommand("uninstall", "Uninstalls the Windows service (run as admin)");
  uninstall->SetRun(initCommands(winServiceUninstall, false));
  WindowsCmd->AddCommand(uninstall);

  auto start = NewCommand("start", "Starts the tunnel as Windows service");
  start->SetRun(initCommands(winServiceStart, true));
  WindowsCmd->AddCommand(start);
}

}  // namespace quelt::commands
