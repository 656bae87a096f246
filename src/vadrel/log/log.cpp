/*
 * Takes key-value lines from callers to a sink: the level check comes first, then the level pair
 * is put in front, then Log shapes the values and the sink gets the whole line. Adding pairs wraps
 * the sink in a new logger and leaves the given one as it was. The shared state is the level, an
 * atomic, and the package-wide logger, behind a mutex; no lock is held here while a sink runs.
 */
#include "vadrel/log/log.h"

#include <atomic>
#include <mutex>

#include "platform/process/exit.h"

namespace quelt::vadrel::log {
namespace {

std::atomic<int> packageLevel{Information};

std::mutex& loggerMutex() {
  static std::mutex m;
  return m;
}

LoggerPtr& packageLogger() {
  static LoggerPtr logger;
  return logger;
}

LoggerPtr atLevel(const LoggerPtr& logger, int level, const char* name, const KeyValues& values) {
  if (!logger) return nullptr;
  // With the level at 3, Info, Debug and Trace lines are dropped while Warn and Error pass; a
  // dropped line still returns a non-null logger.
  if (GetLevel() > level) return Logger::Discard();
  LoggerPtr tagged = With(logger, {"level", name});
  (void)Log(tagged, values);
  return tagged;
}

}  // namespace

LoggerPtr Logger::New(Sink sink) {
  return std::make_shared<Logger>(std::move(sink));
}

LoggerPtr Logger::Discard() {
  return New([](const KeyValues&) { return platform::ok(); });
}

Result<void> Log(const LoggerPtr& logger, const KeyValues& values) {
  if (!logger) return platform::Error("invalid logger pointer");
  if (values.empty()) return platform::ok();
  // The count is taken before the pairs of With are added, so Info with the one value "hello"
  // reaches the sink as level, info, message, hello.
  if (values.size() == 1) return logger->Emit({"message", values[0]});
  return logger->Emit(values);
}

LoggerPtr With(const LoggerPtr& logger, const KeyValues& values) {
  if (!logger) return nullptr;
  // The wrapped sink prepends after this one, so pairs added first come first: a=1, then b=2,
  // gives a, 1, b, 2 and the line.
  Logger::Sink inner = logger->sink();
  return Logger::New([inner, values](const KeyValues& line) {
    KeyValues all = values;
    all.insert(all.end(), line.begin(), line.end());
    return inner(all);
  });
}

LoggerPtr Info(const LoggerPtr& l, const KeyValues& v) {
  return atLevel(l, Information, "info", v);
}
LoggerPtr Debug(const LoggerPtr& l, const KeyValues& v) {
  return atLevel(l, Debugging, "debug", v);
}
LoggerPtr Trace(const LoggerPtr& l, const KeyValues& v) {
  return atLevel(l, Tracing, "trace", v);
}
LoggerPtr Warn(const LoggerPtr& l, const KeyValues& v) {
  return atLevel(l, Warning, "warning", v);
}
LoggerPtr Error(const LoggerPtr& l, const KeyValues& v) {
  return atLevel(l, Errors, "error", v);
}

void Fatal(const LoggerPtr& logger, const KeyValues& values) {
  if (!logger) return;
  (void)Log(With(logger, {"level", "fatal"}), values);
  // Reached even when the sink failed or there was nothing to log.
  platform::process::Exit(1);
}

int GetLevel() {
  return packageLevel.load();
}
void SetLevel(int level) {
  packageLevel.store(level);
}

// The returned copy keeps its logger alive for a line in progress while SetLogger puts another in
// place.
LoggerPtr GetLogger() {
  std::lock_guard lock(loggerMutex());
  return packageLogger();
}

void SetLogger(LoggerPtr logger) {
  std::lock_guard lock(loggerMutex());
  packageLogger() = std::move(logger);
}

void Info(const KeyValues& values) {
  if (auto l = GetLogger()) Info(l, values);
}

void Error(const KeyValues& values) {
  if (auto l = GetLogger()) Error(l, values);
}

}  // namespace quelt::vadrel::log
