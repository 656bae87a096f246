#include "hubs/fw_rule.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(empty.Max(), 1);
  FwRuleList l = list({5, 1, 2});
  EXPECT_EQ(l.Max(), 6);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{1, 2, 5}));
  EXPECT_TRUE(l.Less(0, 1));
  l.Swap(0, 1);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{2, 1, 5}));
  EXPECT_EQ(l.Len(), 3);
}

TEST(FwRuleList, InsertMovesFollowingRulesUp) {
  const FwRuleList base = list({1, 2, 3});
  FwRule added{2, "drop", "192.168.0.0/16"};
  FwRuleList l = base.Insert(2, added);
  EXPECT_EQ(seqs(l), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(l[1], added);
  EXPECT_EQ(l[2].Network, "10.0.0.2/32");
  EXPECT_EQ(seqs(base), (std::vector<std::int32_t>{1, 2, 3}));  // the original is a value

  FwRule far{7, "drop", "0.0.0.0/0"};
  EXPECT_EQ(seqs(base.Insert(7, far)), (std::vector<std::int32_t>{1, 2, 3, 7}));
  EXPECT_EQ(seqs(FwRuleList().Insert(3, far)), (std::vector<std::int32_t>{7}));
  EXPECT_EQ(seqs(base.Insert(0, FwRule{1, "drop", "x"})), (std::vector<std::int32_t>{1, 2, 3, 4}));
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
