#include "hubs/fw_rule.h"

#include <gtest/gtest.h>

#include <limits>

namespace quelt::hubs {
namespace {

FwRuleList list(std::initializer_list<std::int32_t> seqs) {
  FwRuleList l;
  for (auto s : seqs) l.push_back({s, "allow", "10.0.0." + std::to_string(s) + "/32"});
  return l;
}

std::vector<std::int32_t> seqs(const FwRuleList& l) {
  std::vector<std::int32_t> out;
  for (const auto& r : l) out.push_back(r.Sequence);
  return out;
}

TEST(FwRuleList, MaxSortsAndGivesNextSequence) {
  FwRuleList empty;
  EXPECT_EQ(empty.Max().value(), 1);
  FwRuleList l = list({5, 1, 2});
  EXPECT_EQ(l.Max().value(), 6);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{1, 2, 5}));
  EXPECT_TRUE(l.Less(0, 1));
  l.Swap(0, 1);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{2, 1, 5}));
  EXPECT_EQ(l.Len(), 3);
}

TEST(FwRuleList, InsertMovesFollowingRulesUp) {
  const FwRuleList base = list({1, 2, 3});
  FwRule added{2, "drop", "192.168.0.0/16"};
  FwRuleList l = base.Insert(2, added).value();
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(l[1], added);
  EXPECT_EQ(l[2].Network, "10.0.0.2/32");
  EXPECT_EQ(seqs(base), (std::vector<std::int32_t>{1, 2, 3}));  // the original is a value

  FwRule far{7, "drop", "0.0.0.0/0"};
  EXPECT_EQ(seqs(base.Insert(7, far).value()), (std::vector<std::int32_t>{1, 2, 3, 7}));
  EXPECT_EQ(seqs(FwRuleList().Insert(3, far).value()), (std::vector<std::int32_t>{7}));
  EXPECT_EQ(seqs(base.Insert(0, FwRule{1, "drop", "x"}).value()),
            (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// A stored list may hold the largest 32-bit number (the file is the user's); the next number
// would overflow, so there is none to give and no rule to move up.
TEST(FwRuleList, LargestSequenceHasNoSuccessor) {
  constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
  FwRuleList full = list({top, 1});
  auto next = full.Max();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "no free firewall rule sequence number");
  EXPECT_EQ(seqs(full), (std::vector<std::int32_t>{1, top}));

  auto moved = full.Insert(1, FwRule{1, "drop", "x"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "no free firewall rule sequence number");
  // Appending past the end moves nothing, so it still works.
  EXPECT_EQ(seqs(full.Insert(3, FwRule{3, "drop", "x"}).value()),
            (std::vector<std::int32_t>{1, top, 3}));
  EXPECT_EQ(list({top - 1}).Max().value(), top);
}

TEST(FwRuleList, RemoveRenumbers) {
  const FwRuleList base = list({1, 2, 3});
  FwRuleList l = base.Remove(2);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(l[1].Network, "10.0.0.3/32");
  EXPECT_EQ(seqs(base.Remove(4)), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(seqs(base.Remove(0)), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_TRUE(FwRuleList().Remove(1).empty());
  EXPECT_EQ(seqs(list({9, 4}).Remove(1)), (std::vector<std::int32_t>{1}));
}

}  // namespace
}  // namespace quelt::hubs
