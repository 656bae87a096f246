// Reading and writing records as JSON streams and files. The file writers replace the file
// atomically with owner-only access, so a failed write never leaves a half-written file.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>

#include "platform/error.h"
#include "vadrel/encoding/json/fields.h"
#include "vadrel/encoding/json/parse.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

// The document of a file; an open error keeps the system's wording ("open <path>: ..."), a
// decoding error is prefixed with the path and quotes none of the file's text (it can hold keys
// and passwords). Only regular files up to 16 MiB (far more than any
// configuration or policy file needs) are read, and reading stops at the first byte that is not
// JSON.
Result<Json> ReadFile(const std::filesystem::path& path);

// Writes `doc` followed by a newline, tab-indented when `pretty`, atomically with mode 0600.
Result<void> WriteFile(const std::filesystem::path& path, const Json& doc, bool pretty);

// Writes `doc` compact and followed by a newline.
Result<void> WriteStream(std::ostream& out, const Json& doc);

// Decodes one JSON value from the stream into `obj`; what follows the value is left unread.
template <class T>
Result<void> Decode(std::istream& in, T& obj) {
  auto doc = ParseStream(in);
  if (!doc) return doc.error();
  return FromJson(*doc, obj);
}

template <class T>
Result<void> DecodeFile(const std::filesystem::path& path, T& obj) {
  auto doc = ReadFile(path);
  if (!doc) return doc.error();
  if (auto r = FromJson(*doc, obj); !r) return Error::context(path.string(), r.error());
  return platform::ok();
}

// Compact JSON and a newline.
template <class T>
Result<void> Encode(std::ostream& out, const T& obj) {
  return WriteStream(out, ToJson(obj));
}

// Tab-indented JSON and a newline, replacing the file atomically (owner-only access).
template <class T>
Result<void> EncodePrettyFile(const std::filesystem::path& path, const T& obj) {
  return WriteFile(path, ToJson(obj), true);
}

// Compact JSON and a newline, replacing the file atomically (owner-only access).
template <class T>
Result<void> EncodeFile(const std::filesystem::path& path, const T& obj) {
  return WriteFile(path, ToJson(obj), false);
}

}  // namespace quelt::vadrel::encoding::json
