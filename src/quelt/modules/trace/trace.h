// The program's log: access.log (one line per inbound flow), trace.log (debug, information,
// warning and error lines, filtered by the process-wide level) and acme.log (the ACME client's
// own lines), beside the configuration file. Nothing is written until Init opens the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/format.h"

namespace quelt::trace {

inline constexpr int Debugging = 0;
inline constexpr int Information = 1;
inline constexpr int Warning = 2;
inline constexpr int Errors = 3;

// The threshold of trace.log; Warning until Init sets it.
int Level();

// Size at which a log file is moved to "<name>.1" and started afresh.
inline constexpr std::uint64_t kLogFileCap = std::uint64_t{10} << 20;

// Sets the level, then opens the three files in the folder of `configPath`, each capped at
// `fileCap` bytes.
Result<void> Init(const std::filesystem::path& configPath, int level,
                  std::uint64_t fileCap = kLogFileCap);

namespace detail {
void writeAccess(std::string_view line);
void writeTrace(std::string_view line);
// True when trace.log is open and the level lets lines of `severity` through.
bool traceOpen(int severity);

// Formats a log message. The arguments are what came from outside (paths, headers, addresses,
// error texts): their control characters are escaped, so no line break can forge a line.
template <class... A>
std::string message(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return platform::SprintfArgs(format, {});
  } else {
    platform::FormatArg list[] = {platform::FormatArg(args)...};
    for (auto& arg : list) arg.EscapeControls();
    return platform::SprintfArgs(format, list);
  }
}

template <class... A>
void values(int severity, std::string_view tag, const A&... values) {
  if (!traceOpen(severity)) return;
  std::string format(tag);
  format += " %v";
  std::string line = message(format, values...);
  // A value's own final line break ends the line, as an unescaped one would: nothing follows it.
  if constexpr (sizeof...(A) == 1) {
    const platform::FormatArg value(values...);
    if (value.kind() == platform::FormatArg::Kind::String && value.str().ends_with('\n') &&
        line.ends_with("\\n")) {
      line.resize(line.size() - 2);
      line += '\n';
    }
  }
  writeTrace(line);
}

template <class... A>
void formatted(int severity, std::string_view tag, std::string_view format, const A&... args) {
  if (!traceOpen(severity)) return;
  std::string line(tag);
  line += ' ';
  line += message(format, args...);
  writeTrace(line);
}
}  // namespace detail

// "[host] value" to access.log.
template <class T>
void Access(std::string_view host, const T& value) {
  detail::writeAccess(detail::message("[%s] %v", host, value));
}

// The value forms print their first value as "%v" (further values follow as surplus arguments);
// the f forms format their message first.
template <class... A>
void Debug(const A&... v) {
  detail::values(Debugging, "[DEBUG]", v...);
}
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  detail::formatted(Debugging, "[DEBUG]", format, args...);
}
template <class... A>
void Info(const A&... v) {
  detail::values(Information, "[INFO]", v...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  detail::formatted(Information, "[INFO]", format, args...);
}
template <class... A>
void Warn(const A&... v) {
  detail::values(Warning, "[WARN]", v...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  detail::formatted(Warning, "[WARN]", format, args...);
}
template <class... A>
void Error(const A&... v) {
  detail::values(Errors, "[ERROR]", v...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  detail::formatted(Errors, "[ERROR]", format, args...);
}

// One line of certificate work to acme.log (nothing before Init).
void Acme(std::string_view line);
// The log destination of the ACME client and the certificate manager: each line through Acme,
// and its failures and warnings also as a warning of trace.log.
std::function<void(std::string_view)> AcmeWriter();

// Tests: closes the files and puts the level back to Warning.
void Reset();

}  // namespace quelt::trace
