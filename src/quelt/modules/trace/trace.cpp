#include "quelt/modules/trace/trace.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/acme/log.h"
#include "platform/error_log.h"
#include "platform/path_error.h"
#include "platform/trusted_path.h"
#include "quelt/modules/trace/line_writer.h"

namespace quelt::trace {
namespace {

struct Logs {
  std::atomic<int> level{Warning};
  std::atomic<std::shared_ptr<LineWriter>> access;
  std::atomic<std::shared_ptr<LineWriter>> trace;
  std::atomic<std::shared_ptr<LineWriter>> acme;
};

Logs& logs() {
  static Logs l;
  return l;
}

}  // namespace

int Level() {
  return logs().level.load(std::memory_order_relaxed);
}

Result<void> Init(const std::filesystem::path& configPath, int level, std::uint64_t fileCap) {
  Logs& l = logs();
  l.level.store(level);
  // The engine's layers log their task failures through the platform's error sink.
  platform::SetErrorLog([](std::string_view line) { Error(line); });
  std::filesystem::path dir = configPath.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return platform::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return platform::Error(dir.string() + " is not a directory");
  // Whoever else can change the folder could swap a log for a file of theirs or a way elsewhere.
  if (auto trusted = platform::CheckFolderOnlyItsOwnerCanChange(dir); !trusted)
    return trusted.error();

  // Each file is in use as soon as it is open, even when a later one fails.
  const std::pair<const char*, std::atomic<std::shared_ptr<LineWriter>>*> files[] = {
      {"access.log", &l.access}, {"trace.log", &l.trace}, {"acme.log", &l.acme}};
  for (const auto& [name, slot] : files) {
    auto writer = LineWriter::Open(dir / name, fileCap);
    if (!writer) return writer.error();
    slot->store(*writer);
  }
  // The lines of the ACME client and of the certificate manager land in acme.log.
  platform::acme::SetLogger(AcmeWriter());
  return platform::ok();
}

namespace detail {

void writeAccess(std::string_view line) {
  if (auto w = logs().access.load()) w->Write(line);
}

bool traceOpen(int severity) {
  return Level() <= severity && logs().trace.load() != nullptr;
}

void writeTrace(std::string_view line) {
  if (auto w = logs().trace.load()) w->Write(line);
}

}  // namespace detail

void Acme(std::string_view line) {
  if (auto w = logs().acme.load()) w->Write(line);
}

std::function<void(std::string_view)> AcmeWriter() {
  return [](std::string_view line) {
    Acme(line);
    // A failure (a refused order, an unwritable store, a CA out of reach) is also a warning of
    // trace.log, so the reason no certificate comes is found where the other trouble is.
    for (std::string_view tag : {"[ERROR]", "[WARNING]", "[WARN]"}) {
      if (line.starts_with(tag)) {
        Warnf("[acme] %s", line);
        break;
      }
    }
  };
}

void Reset() {
  Logs& l = logs();
  l.level.store(Warning);
  l.access.store(nullptr);
  l.trace.store(nullptr);
  l.acme.store(nullptr);
}

}  // namespace quelt::trace
