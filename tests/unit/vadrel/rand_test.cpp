/*
 * Checks the random helpers by drawing many values and testing what must hold for each: the bound,
 * the length, the alphabet and the byte layout of the hex text.
 */
#include "vadrel/crypto/rand/rand.h"

#include <gtest/gtest.h>

#include <set>

namespace quelt::vadrel::crypto::rand {
namespace {

TEST(Rand, NumStaysBelowItsBoundAndCoversIt) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    std::int64_t v = Num(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // With 2000 draws from ten values, missing one is practically impossible.
  EXPECT_EQ(seen.size(), 10u);
  for (int i = 0; i < 100; ++i) EXPECT_GE(Int(), 0);
}

TEST(Rand, StringGivesLowerCaseHexOfTheAskedLength) {
  for (int n : {0, 1, 7, 128}) {
    std::string s = String(n);
    ASSERT_EQ(s.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(String(32), String(32));
}

TEST(Rand, StringIsMadeOfWholeValuesBelowTwoToTheSixtyThird) {
  // Each value is written least significant byte first, so its top byte, below 0x80, closes each
  // group of 16 digits.
  for (int i = 0; i < 200; ++i) {
    const std::string s = String(128);
    // Digit 14 is the high half of a group's eighth byte.
    for (std::size_t k = 14; k < s.size(); k += 16) ASSERT_LE(s[k], '7') << s;
  }
}

TEST(Rand, NumGivesPortsInTheAskedRange) {
  for (int i = 0; i < 2000; ++i) {
    // The largest draw is 64511, and 64511 + 1024 = 65535, the highest port.
    const std::int64_t port = Num(64512) + 1024;
    ASSERT_GE(port, 1024);
    ASSERT_LE(port, 65535);
  }
}

}  // namespace
}  // namespace quelt::vadrel::crypto::rand
