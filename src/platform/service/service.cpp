// The systemd form of the service manager: a unit file in the unit folder, registered and
// enabled through systemctl; the running service ends on SIGTERM, systemd's stop request.
#include "platform/service/service.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/format.h"
#include "platform/process/child.h"
#include "platform/utf8.h"

namespace quelt::platform::service {
namespace {

namespace fs = std::filesystem;

// Given to RunQuiet for each systemctl call, which kills the call's process group when the time is
// up.
constexpr std::chrono::seconds systemctlLimit{30};
constexpr std::string_view defaultUnitDir = "/etc/systemd/system";

// A text result (a bare string would also convert to the error).
Result<std::string> textResult(std::string s) {
  return Result<std::string>(boost::system::in_place_value, std::move(s));
}

std::string envOr(const char* name, std::string_view fallback) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

fs::path unitDir() {
  return envOr("QUELT_SERVICE_DIR", defaultUnitDir);
}

// posix_spawn takes a path, so a bare program name is looked up on PATH here.
Result<std::string> systemctlProgram() {
  std::string program = envOr("QUELT_SYSTEMCTL", "systemctl");
  // A name with a slash is taken as a path and skips the search; whether it can be run shows only
  // when it is spawned.
  if (program.find('/') != std::string::npos) return textResult(program);
  const std::string searchPath = envOr("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string_view path = searchPath;
  while (!path.empty()) {
    auto colon = path.find(':');
    fs::path candidate = fs::path(path.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return textResult(candidate.string());
    // Steps past the colon, or empties the view after the last entry to end the loop. With
    // "/usr/sbin:/usr/bin", the first pass tries /usr/sbin/systemctl and leaves "/usr/bin" for the
    // second.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return Error(program + ": executable file not found in $PATH");
}

// Runs one systemctl command and waits for it. A command that could not be run or timed out gives
// RunQuiet's error with the command line as context; one that ran and failed gives its exit status
// and whatever it printed.
Result<void> systemctl(std::vector<std::string> args) {
  auto program = systemctlProgram();
  if (!program) return program.error();
  std::string what = *program;
  for (const auto& a : args) what += " " + a;
  std::string said;
  auto run = process::RunQuiet(*program, args, systemctlLimit, &said);
  if (!run) return Error::context(what, run.error());
  if (!run->Success()) {
    const std::string message(TrimSpace(said));
    return Error(what + ": " + run->Text() + (message.empty() ? "" : " - " + message));
  }
  return ok();
}

// The name becomes a file name and goes unescaped into the unit text, so slashes, blanks and "%"
// are refused. The length limit leaves room for ".service" within the usual 255-byte file name.
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
         });
}

// A line break inside a value would start a new line in the unit file, and so a new directive.
// Bytes from 0x80 up pass, which lets UTF-8 text through.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// systemd expands "%" specifiers everywhere and "$" variables in command lines.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Doubling makes the sign literal: "50% load" is written as "50%% load".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word of ExecStart or one path of a path list: quoted, so blanks stay inside it and
// nothing in it is expanded ("$" only in command lines).
std::string quoteWord(std::string_view s, bool commandLine = true) {
  std::string out = "\"";
  for (char c : s) {
    // Backslash and quote get a backslash, while "%" and "$" are doubled. The word a"b$c becomes
    // "a\"b$$c" in a command line, but keeps its single "$" in a path list.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (commandLine && c == '$')) out += c;
    out += c;
  }
  out += '"';
  return out;
}

// An empty name passes and means that UnitText writes no User= or Group= line for it.
bool validAccount(std::string_view name) {
  return name.size() <= 64 && (name.empty() || name.front() != '-') &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '_' || c == '-' || c == '.';
         });
}

// Names are joined with blanks and written unquoted, so nothing but capitals and underscores may
// follow the prefix; "CAP_" alone is refused.
bool validCapability(std::string_view name) {
  return name.starts_with("CAP_") && name.size() > 4 &&
         std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isupper(c) || c == '_'; });
}

// What the service may do besides its work: the hardening of a network daemon. Internet sockets
// for its work, local ones for the system's name service, netlink for the address sorting of
// the resolver.
constexpr std::string_view kConfinement =
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "RestrictSUIDSGID=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "LockPersonality=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictNamespaces=yes\n"
    "SystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";

// "5s", "1m", "500ms" as a RestartSec= value.
Result<std::string> restartDelay(const std::string& text) {
  // The unsigned type makes from_chars refuse a sign, and end then stays at the start of the text.
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits must be exactly one known unit: "2m" gives 2 and "m" and is
  // written as 120 seconds, while "1.5s" leaves ".5s" and a plain "10" leaves nothing, so both are
  // refused. The limit applies to the number before its unit is considered, which also keeps n *
  // 3600 well inside 64 bits.
  std::string_view unit(end, text.data() + text.size() - end);
  if (ec != std::errc() || end == text.data() || n > 86400000)
    return Error("invalid OnFailureDelayDuration " + text);
  if (unit == "ms") return textResult(std::to_string(n) + "ms");
  if (unit == "s") return textResult(std::to_string(n));
  if (unit == "m") return textResult(std::to_string(n * 60));
  if (unit == "h") return textResult(std::to_string(n * 3600));
  return Error("invalid OnFailureDelayDuration " + text);
}

// A missing option and an empty one look the same to callers: both mean not set.
std::string option(const Config& c, const std::string& name) {
  auto it = c.Option.find(name);
  return it == c.Option.end() ? std::string() : it->second;
}

Result<std::string> runningExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message(), ec);
  return textResult(exe.string());
}

}  // namespace

// Takes restart and restartSec as ready unit-file values; New checks and translates the options
// before it calls this.
Service::Service(Interface* iface, Config config, std::string restart, std::string restartSec)
    : iface_(iface),
      config_(std::move(config)),
      restart_(std::move(restart)),
      restartSec_(std::move(restartSec)) {}

// Checks every setting that UnitText later writes, because UnitText returns plain text and has no
// way to report a bad value. It also fills in the executable and turns the OnFailure options into
// systemd's words.
Result<Service> New(Interface* iface, Config config) {
  if (!validName(config.Name)) return Error(Sprintf("invalid service name %q", config.Name));
  for (const auto* s : {&config.DisplayName, &config.Description, &config.Executable})
    if (hasControl(*s)) return Error("service settings must not hold control characters");
  for (const auto& a : config.Arguments)
    if (hasControl(a)) return Error("service arguments must not hold control characters");
  // systemd refuses a unit that is not UTF-8 only when it loads it, after the install went well.
  for (const auto* s : {&config.DisplayName, &config.Description, &config.Executable})
    if (!ValidUTF8(*s)) return Error("service settings must be valid UTF-8");
  for (const auto& a : config.Arguments)
    if (!ValidUTF8(a)) return Error(Sprintf("service argument %q is not valid UTF-8", a));
  for (const auto& p : config.WritablePaths)
    if (hasControl(p) || !ValidUTF8(p) || !fs::path(p).is_absolute())
      return Error(Sprintf("service path %q must be an absolute path in UTF-8", p));
  if (!validAccount(config.User) || !validAccount(config.Group))
    return Error(Sprintf("invalid service account %q:%q", config.User, config.Group));
  for (const auto& c : config.Capabilities)
    if (!validCapability(c)) return Error(Sprintf("invalid service capability %q", c));
  // Without a configured program, the unit starts the binary that is running now, by its resolved
  // path.
  if (config.Executable.empty()) {
    auto exe = runningExecutable();
    if (!exe) return exe.error();
    config.Executable = *exe;
  }
  if (!fs::path(config.Executable).is_absolute())
    return Error("service executable must be an absolute path");

  std::string restart;
  // An unset option leaves restart empty, so no Restart= line is written and systemd's default
  // applies.
  const std::string onFailure = option(config, "OnFailure");
  if (onFailure == "restart") {
    restart = "on-failure";
  } else if (onFailure == "noaction") {
    restart = "no";
  } else if (!onFailure.empty()) {
    return Error("invalid OnFailure " + onFailure);
  }
  std::string restartSec;
  if (auto delay = option(config, "OnFailureDelayDuration"); !delay.empty()) {
    auto value = restartDelay(delay);
    if (!value) return value.error();
    restartSec = *value;
  }
  const std::string start = option(config, "StartType");
  // Only "automatic" changes what Install does; "manual", "disabled" and an unset option all leave
  // the unit installed but not enabled.
  if (!start.empty() && start != "automatic" && start != "manual" && start != "disabled")
    return Error("invalid StartType " + start);
  return Service(iface, std::move(config), std::move(restart), std::move(restartSec));
}

std::string Service::UnitPath() const {
  return (unitDir() / (config_.Name + ".service")).string();
}

// Composes the whole unit from the checked settings; the same settings give the same text. Free
// text goes through escapeSpecifiers, command words and paths through quoteWord, and names that
// were limited to harmless characters go in as they are.
std::string Service::UnitText() const {
  std::string exec = quoteWord(config_.Executable);
  for (const auto& a : config_.Arguments) exec += " " + quoteWord(a);
  std::string unit = "[Unit]\n";
  unit += "Description=" +
          escapeSpecifiers(config_.DisplayName.empty() ? config_.Name : config_.DisplayName);
  if (!config_.Description.empty()) unit += " - " + escapeSpecifiers(config_.Description);
  unit += "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\n";
  unit += "ExecStart=" + exec + "\n";
  if (!restart_.empty()) unit += "Restart=" + restart_ + "\n";
  if (!restartSec_.empty()) unit += "RestartSec=" + restartSec_ + "\n";
  unit += "SyslogIdentifier=" + config_.Name + "\n";
  if (!config_.User.empty()) unit += "User=" + config_.User + "\n";
  if (!config_.Group.empty()) unit += "Group=" + config_.Group + "\n";
  unit += kConfinement;
  // ProtectSystem=strict makes nearly the whole file tree read-only for the service; these paths
  // are opened again for writing.
  if (!config_.WritablePaths.empty()) {
    unit += "ReadWritePaths=";
    for (std::size_t i = 0; i < config_.WritablePaths.size(); ++i)
      unit += (i ? " " : "") + quoteWord(config_.WritablePaths[i], false);
    unit += "\n";
  }
  std::string caps;
  for (const auto& c : config_.Capabilities) caps += (caps.empty() ? "" : " ") + c;
  // Written even when the list is empty: an empty value takes all capabilities away, whereas
  // leaving the line out would keep systemd's default set.
  unit += "CapabilityBoundingSet=" + caps + "\n";
  // The bounding set only limits what can be held; the ambient set is what hands the capabilities
  // to a service that runs under an ordinary account.
  if (!caps.empty()) unit += "AmbientCapabilities=" + caps + "\n";
  unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

// Writes the unit, has systemd read it and enables it if asked, without starting it. A failure
// after the write is rolled back, so the install can be tried again.
Result<void> Service::Install() {
  const fs::path path = UnitPath();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path also counts as installed
  // and is not replaced.
  if (fs::exists(fs::symlink_status(path, ec)))
    return Error(Sprintf("service %s is already installed (%s)", config_.Name, path.string()));
  if (auto r = WriteFileAtomic(path, UnitText(), 0644); !r) return r.error();
  // Takes the file away and reloads so that systemd forgets the unit. The caller gets the error
  // that led here; failures of the clean-up itself are dropped.
  auto undo = [&](Error e) -> Result<void> {
    fs::remove(path, ec);
    (void)systemctl({"daemon-reload"});
    return e;
  };
  if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error());
  if (option(config_, "StartType") == "automatic")
    if (auto r = systemctl({"enable", config_.Name + ".service"}); !r) return undo(r.error());
  return ok();
}

Result<void> Service::Uninstall() {
  const fs::path path = UnitPath();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)))
    return Error(Sprintf("service %s is not installed", config_.Name));
  // Stops the service and removes its enable links while the unit file still exists for systemctl
  // to read. If this fails the file stays, and Uninstall can be called again.
  if (auto r = systemctl({"disable", "--now", config_.Name + ".service"}); !r) return r.error();
  // remove gives false without an error code when the file is already gone, which is as good as
  // removed.
  if (!fs::remove(path, ec) && ec)
    return Error(Sprintf("remove %s: %s", path.string(), ec.message()), ec);
  return systemctl({"daemon-reload"});
}

// Runs the service from Start to Stop and blocks in between. Start has to return for the wait to
// begin, so lasting work belongs on other threads; if it fails, Stop is not called.
Result<void> Service::Run() {
  // New accepts a null interface, since installing and uninstalling make no use of the callbacks.
  if (!iface_) return Error("service has no start and stop callbacks");
  boost::asio::io_context ioc(1);
  // Listening before Start, so a stop request that comes early is not lost.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The handler has nothing to do: this wait is the only work ioc has, so the first signal
  // completes it and lets ioc.run() return.
  signals.async_wait([](const boost::system::error_code&, int) {});
  if (auto r = iface_->Start(); !r) return r.error();
  ioc.run();
  return iface_->Stop();
}

}  // namespace quelt::platform::service
