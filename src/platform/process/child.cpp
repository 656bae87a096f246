#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/ascii.h"

extern char** environ;

namespace quelt::platform::process {
namespace {

Error spawnError(const std::string& program, int code) {
  return Error("fork/exec " + program + ": " + std::generic_category().message(code),
               std::error_code(code, std::generic_category()));
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  // The child starts with default dispositions and an empty mask, whatever the parent holds.
  void resetSignals() {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  void nullStreams() {
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
  }

  // `search` looks the program up in PATH when it names no folder.
  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                      bool search = false) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t pid = 0;
    auto spawner = search ? posix_spawnp : posix_spawn;
    if (int rc = spawner(&pid, program.c_str(), &actions_, &attr_, ptrs.data(), environ); rc != 0)
      return spawnError(program, rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

ChildExit fromWaitStatus(int ws) {
  ChildExit e;
  if (WIFEXITED(ws)) {
    e.exited = true;
    e.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    e.signal = WTERMSIG(ws);
  }
  return e;
}

Result<ChildExit> waitFor(pid_t pid) {
  int ws = 0;
  for (;;) {
    if (::waitpid(pid, &ws, 0) == pid) return fromWaitStatus(ws);
    if (errno != EINTR) return Error("wait", std::error_code(errno, std::generic_category()));
  }
}

// Ignores a signal for as long as it lives, then restores what was there.
class IgnoreSignal {
 public:
  explicit IgnoreSignal(int sig) : sig_(sig) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(sig_, &ign, &old_);
  }
  ~IgnoreSignal() { ::sigaction(sig_, &old_, nullptr); }
  IgnoreSignal(const IgnoreSignal&) = delete;
  IgnoreSignal& operator=(const IgnoreSignal&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

}  // namespace

std::string ChildExit::Text() const {
  if (exited) return "exit status " + std::to_string(status);
  const char* name = ::strsignal(signal);
  return "signal: " + AsciiLower(name ? name : ("signal " + std::to_string(signal)));
}

Result<ChildExit> RunForeground(const std::string& program, const std::vector<std::string>& args) {
  SpawnAttrs attrs;
  attrs.resetSignals();
  IgnoreSignal interrupt(SIGINT);
  IgnoreSignal quit(SIGQUIT);
  auto pid = attrs.spawn(program, args);
  if (!pid) return pid.error();
  return waitFor(*pid);
}

Result<ChildExit> RunQuiet(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  SpawnAttrs attrs;
  attrs.resetSignals();
  attrs.nullStreams();
  auto pid = attrs.spawn(program, args);
  if (!pid) return pid.error();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int ws = 0;
    pid_t got = ::waitpid(*pid, &ws, WNOHANG);
    if (got == *pid) return fromWaitStatus(ws);
    if (got < 0 && errno != EINTR)
      return Error("wait", std::error_code(errno, std::generic_category()));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      auto killed = waitFor(*pid);
      if (!killed) return killed.error();
      return Error("timed out after " + std::to_string(limit.count() / 1000) + "s");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<int> StartBackground(const std::string& program, const std::vector<std::string>& args) {
  SpawnAttrs attrs;
  attrs.resetSignals();
  attrs.nullStreams();
  auto pid = attrs.spawn(program, args, true);
  if (!pid) return pid.error();
  return static_cast<int>(*pid);
}

void KillBackground(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)waitFor(pid);
}

}  // namespace quelt::platform::process
