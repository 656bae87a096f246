// Firewall rules of a traffic rule: an ordered list kept by 1-based sequence number. The server
// applies them; the client stores them, sends them with the rule and lets the commands edit them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::hubs {

using vadrel::encoding::json::Json;

struct FwRule {
  std::int32_t Sequence = 0;
  std::string Action;   // "allow" or "drop"
  std::string Network;  // CIDR notation

  bool operator==(const FwRule&) const = default;
};

void toJson(Json& j, const FwRule& r);
Result<void> fromJson(const Json& j, FwRule& r);

inline constexpr const char* kNoFreeSequence = "no free firewall rule sequence number";

// A list of rules ordered by sequence ascending. Insert and Remove leave this list as it is and
// return the new one; Max sorts this list in place.
class FwRuleList : public std::vector<FwRule> {
 public:
  using std::vector<FwRule>::vector;

  int Len() const { return static_cast<int>(size()); }
  void Swap(int i, int j);
  bool Less(int i, int j) const;
  // The next free sequence number: 1 for an empty list, else the highest plus one; a list whose
  // highest number is the largest 32-bit one has none (kNoFreeSequence).
  Result<std::int32_t> Max();
  // Puts `rule` (whose sequence the caller set to `position`) at a 1-based position, moving the
  // rules from there on up by one; a position past the end appends it and renumbers nothing.
  // Refused (kNoFreeSequence) when moving up would take a number past the largest 32-bit one.
  Result<FwRuleList> Insert(int position, const FwRule& rule) const;
  // Drops the rule at a 1-based position and renumbers the rest 1..n; a position outside the
  // list changes nothing.
  FwRuleList Remove(int position) const;

 private:
  void sortBySequence();
};

void toJson(Json& j, const FwRuleList& list);
Result<void> fromJson(const Json& j, FwRuleList& list);

}  // namespace quelt::hubs
