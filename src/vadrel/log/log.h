// The general-purpose key-value logger: a Logger passes alternating keys and values to its sink,
// With adds fixed pairs to every line, and the level functions tag lines with "level". The
// package-wide logger is absent unless a program sets one, so its lines are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"

namespace quelt::vadrel::log {

inline constexpr int Information = 0;
inline constexpr int Debugging = 1;
inline constexpr int Tracing = 2;
inline constexpr int Warning = 3;
inline constexpr int Errors = 4;
inline constexpr int Fatality = 5;

// Alternating keys and values, already in text form.
using KeyValues = std::vector<std::string>;

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  using Sink = std::function<Result<void>(const KeyValues&)>;
  static LoggerPtr New(Sink sink);
  // A logger whose sink drops everything.
  static LoggerPtr Discard();

  explicit Logger(Sink sink) : sink_(std::move(sink)) {}
  Result<void> Emit(const KeyValues& keyvals) const { return sink_(keyvals); }
  const Sink& sink() const { return sink_; }

 private:
  Sink sink_;
};

// One value is logged as "message", value; two or more as keys and values; none logs nothing.
// An absent logger gives the error "invalid logger pointer".
Result<void> Log(const LoggerPtr& logger, const KeyValues& values);
// A logger that adds `values` in front of every line; absent for an absent logger.
LoggerPtr With(const LoggerPtr& logger, const KeyValues& values);

// Log through With("level", ...) unless the package level is above the named one (then a
// discarding logger is returned); each returns the logger used, absent for an absent logger.
LoggerPtr Info(const LoggerPtr& logger, const KeyValues& values);
LoggerPtr Debug(const LoggerPtr& logger, const KeyValues& values);
LoggerPtr Trace(const LoggerPtr& logger, const KeyValues& values);
LoggerPtr Warn(const LoggerPtr& logger, const KeyValues& values);
LoggerPtr Error(const LoggerPtr& logger, const KeyValues& values);
// Logs with level "fatal" at any package level and ends the process with status 1; nothing for
// an absent logger.
void Fatal(const LoggerPtr& logger, const KeyValues& values);

// The package-wide level (Information at start) and logger (absent at start).
int GetLevel();
void SetLevel(int level);
LoggerPtr GetLogger();
void SetLogger(LoggerPtr logger);

// Info and Error through the package-wide logger; nothing while it is absent.
void Info(const KeyValues& values);
void Error(const KeyValues& values);

// Turns values of any formattable type into their "%v" texts.
template <class... A>
KeyValues Values(const A&... values) {
  return KeyValues{platform::Sprintf("%v", values)...};
}

}  // namespace quelt::vadrel::log
