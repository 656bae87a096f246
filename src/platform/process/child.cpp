#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/ascii.h"
#include "platform/process/exit.h"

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
    flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  // The child leads a process group of its own, so whatever it starts can be ended with it.
  void ownGroup() {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
  }
  void nullStreams() {
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
  }
  // Standard output and error to `fd` (after nullStreams, which it overrides).
  void outputTo(int fd) {
    posix_spawn_file_actions_adddup2(&actions_, fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, fd, 2);
  }

  // `search` looks the program up in PATH when it names no folder.
  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                      bool search = false) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawnattr_setflags(&attr_, flags_);
    pid_t pid = 0;
    auto spawner = search ? posix_spawnp : posix_spawn;
    if (int rc = spawner(&pid, program.c_str(), &actions_, &attr_, ptrs.data(), environ); rc != 0)
      return spawnError(program, rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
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

// A pipe whose read end does not block; both ends close-on-exec (the child gets a dup2 copy).
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    return true;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
};

// The process groups of the quiet children that run now: whatever is left of them ends with
// this process, which may end (a signal, a restart) while a check run still waits.
class QuietGroups {
 public:
  static QuietGroups& get() {
    static QuietGroups groups;
    return groups;
  }
  void add(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }

 private:
  QuietGroups() {
    AtExit([this] { killAll(); });
  }
  void killAll() {
    std::lock_guard lock(mutex_);
    for (pid_t g : groups_) ::kill(-g, SIGKILL);
  }
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// Whether the child has ended, leaving it unreaped: while it is a zombie its process group id
// cannot be taken by another process, so the group can still be ended safely.
Result<bool> ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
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
                           std::chrono::milliseconds limit, std::string* output) {
  constexpr std::size_t kOutputCap = 4096;
  SpawnAttrs attrs;
  attrs.resetSignals();
  attrs.nullStreams();
  attrs.ownGroup();
  Pipe pipe;
  if (output) {
    if (!pipe.open()) return Error("pipe", std::error_code(errno, std::generic_category()));
    attrs.outputTo(pipe.write);
  }
  auto& groups = QuietGroups::get();
  auto pid = attrs.spawn(program, args);
  pipe.closeWrite();
  if (!pid) return pid.error();
  groups.add(*pid);
  // The child leads its group; what it started and left behind ends with it, on time or not.
  auto endGroup = [&] {
    ::kill(-*pid, SIGKILL);
    groups.remove(*pid);
  };
  // Read without waiting: a child that never closes its end must not hold up the time limit.
  auto drain = [&] {
    char buf[512];
    for (ssize_t n; output && pipe.read >= 0 && (n = ::read(pipe.read, buf, sizeof buf)) > 0;)
      output->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                kOutputCap - std::min(kOutputCap, output->size())));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    drain();
    auto done = ended(*pid);
    if (!done) {
      groups.remove(*pid);  // no longer ours to signal
      return done.error();
    }
    if (*done) {
      drain();
      endGroup();
      return waitFor(*pid);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      endGroup();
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
