/*
 * Edits firewall rule lists and converts them to and from JSON. Insert and Remove work on a sorted
 * copy, where a position counts places rather than sequence numbers; the two agree while the
 * numbers run 1..n.
 */
#include "hubs/fw_rule.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quelt::hubs {

namespace json = vadrel::encoding::json;

void toJson(Json& j, const FwRule& r) {
  json::ObjectWriter(j)
      .Put("sequence", r.Sequence)
      .Put("action", r.Action)
      .Put("network", r.Network);
}

Result<void> fromJson(const Json& j, FwRule& r) {
  return json::ObjectReader(j)
      .Get("sequence", r.Sequence)
      .Get("action", r.Action)
      .Get("network", r.Network)
      .Done();
}

void FwRuleList::Swap(int i, int j) {
  std::swap((*this)[i], (*this)[j]);
}

bool FwRuleList::Less(int i, int j) const {
  return (*this)[i].Sequence < (*this)[j].Sequence;
}

// Stable, so rules with equal numbers keep their stored order.
void FwRuleList::sortBySequence() {
  std::stable_sort(begin(), end(),
                   [](const FwRule& a, const FwRule& b) { return a.Sequence < b.Sequence; });
}

Result<std::int32_t> FwRuleList::Max() {
  if (empty()) return 1;
  sortBySequence();
  // Tested before adding one, since signed overflow is undefined. Sequences 3, 1 sort to 1, 3 and
  // give 4.
  if (back().Sequence == std::numeric_limits<std::int32_t>::max()) return Error(kNoFreeSequence);
  return back().Sequence + 1;
}

Result<FwRuleList> FwRuleList::Insert(int position, const FwRule& rule) const {
  FwRuleList out = *this;
  // No caller passes a position below 1; it is taken as the front rather than indexing before it.
  if (position < 1) position = 1;
  if (!out.empty() && position <= out.Len()) {
    out.sortBySequence();
    // The last rule has the highest number and is always among those moved, so checking it covers
    // them all.
    if (out.back().Sequence == std::numeric_limits<std::int32_t>::max())
      return Error(kNoFreeSequence);
    // Inserting sequence 2 at position 2 of 1, 2, 3 first makes 1, 3, 4; the new rule then sorts
    // into the gap.
    for (auto it = out.begin() + (position - 1); it != out.end(); ++it) ++it->Sequence;
    out.push_back(rule);
    out.sortBySequence();
  } else {
    out.push_back(rule);
  }
  return out;
}

FwRuleList FwRuleList::Remove(int position) const {
  FwRuleList out = *this;
  if (out.empty() || position < 1 || position > out.Len()) return out;
  out.sortBySequence();
  out.erase(out.begin() + (position - 1));
  // Removing position 2 from 1, 5, 9 leaves 1, 9, renumbered 1, 2.
  std::int32_t seq = 1;
  for (auto& r : out) r.Sequence = seq++;
  return out;
}

// The cast selects the plain vector conversion instead of leading back to this overload.
void toJson(Json& j, const FwRuleList& list) {
  j = json::ToJson(static_cast<const std::vector<FwRule>&>(list));
}

Result<void> fromJson(const Json& j, FwRuleList& list) {
  if (!j.is_array()) return json::WrongType("", "array", j);
  return json::FromJson(j, static_cast<std::vector<FwRule>&>(list));
}

}  // namespace quelt::hubs
