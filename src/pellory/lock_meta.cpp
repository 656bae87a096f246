/*
 * Converts lock records between LockMeta and JSON text. The epoch in memory and the zero time in
 * the text stand for each other in both directions, so an unset time survives a round trip. Set
 * times are written with the local offset that holds at that moment, which does not change the
 * instant they denote.
 */
#include "pellory/lock_meta.h"

#include <ctime>
#include <sstream>

#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;

namespace {

json::Time localTime(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return json::Time::FromTimePoint(t, static_cast<std::int32_t>(local.tm_gmtoff));
}

// A missing or null field gives the epoch and no error, so a record without "updated" still
// decodes; a value that does not parse as a time fails the whole record.
Result<WallTime> fromJsonTime(const json::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return WallTime();
  json::Time t;
  if (auto r = json::fromJson(*it, t); !r) return r.error();
  // Times a time_point cannot hold count as the zero time.
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (t.IsZero() || t.UnixSeconds() < -kLimit || t.UnixSeconds() > kLimit) return WallTime();
  return t.TimePoint();
}

}  // namespace

std::string FormatLockTime(WallTime t) {
  return localTime(t).Format();
}

std::string encodeLockMeta(const LockMeta& meta) {
  json::Json j = json::Json::object();
  j["created"] = meta.Created == WallTime() ? json::Time().Format() : FormatLockTime(meta.Created);
  j["updated"] = meta.Updated == WallTime() ? json::Time().Format() : FormatLockTime(meta.Updated);
  return json::Marshal(j) + "\n";
}

Result<LockMeta> decodeLockMeta(std::string_view text) {
  std::istringstream in{std::string(text)};
  auto j = json::ParseStream(in);
  if (!j) return j.error();
  if (!j->is_object()) return Error("json: cannot unmarshal into a lock record");
  LockMeta meta;
  auto created = fromJsonTime(*j, "created");
  if (!created) return created.error();
  auto updated = fromJsonTime(*j, "updated");
  if (!updated) return updated.error();
  meta.Created = *created;
  meta.Updated = *updated;
  return meta;
}

}  // namespace quelt::pellory
