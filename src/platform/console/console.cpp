/*
 * Reads lines from standard input with plain system calls. ReadPassword uses the same reader as
 * ReadLine, but changes the terminal mode and the SIGINT and SIGTERM handlers around it. The saved
 * terminal state is shared by the whole process, so two password reads must not overlap.
 */
#include "platform/console/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quelt::platform::console {
namespace {

// The terminal state to put back when an interrupt arrives while echo is off.
termios savedTerminal{};
volatile sig_atomic_t echoOff = 0;

// The default action is back in place before the raise, so the signal then ends the process as
// usual.
void restoreAndReraise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads byte by byte so nothing past the line is consumed from a shared standard input.
Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read", std::error_code(errno, std::generic_category()));
    if (n == 0) {
      // A last line without a line break still counts as a line.
      if (line.empty()) return Error("EOF");
      return Result<std::string>(boost::system::in_place_value, std::move(line));
    }
    if (c == '\n') break;
    line += c;
    if (line.size() > 64 * 1024) return Error("input line too long");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Result<std::string>(boost::system::in_place_value, std::move(line));
}

}  // namespace

Result<std::string> ReadLine() {
  return readLine();
}

Result<std::string> ReadPassword() {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return readLine();  // not a terminal
  termios quiet = old;
  // ECHONL as well, since it can echo the line break even with ECHO off.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  savedTerminal = old;
  struct sigaction on {};
  on.sa_handler = restoreAndReraise;
  sigemptyset(&on.sa_mask);
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  ::sigaction(SIGINT, &on, &oldInt);
  ::sigaction(SIGTERM, &on, &oldTerm);
  // Set before the echo goes off and cleared after it is back, so a signal in between still
  // restores it.
  echoOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  auto line = readLine();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  echoOff = 0;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  return line;
}

}  // namespace quelt::platform::console
