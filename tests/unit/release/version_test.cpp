/*
 * Checks two helpers of the release module with tables of inputs: the comparison that decides
 * whether a latest version is newer than the current one, and the check on texts that may name a
 * folder.
 */
#include "quelt/modules/release/version.h"

#include <gtest/gtest.h>

namespace quelt::release {
namespace {

TEST(IsLatestNewer, ComparesThreeNumberedParts) {
  // Parts compare from the left, so v1.0.0 beats v0.14.1 although its later parts are smaller.
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  for (const Case& c : {
           // The leading v may be missing on either side without changing the result.
           Case{"v0.14.1", "v0.14.2", true}, Case{"v0.14.1", "0.14.2", true},
           Case{"0.14.1", "v0.14.2", true}, Case{"v0.14.1", "v0.14.1", false},
           Case{"v0.14.1", "v0.13.9", false}, Case{"v0.14.1", "v1.0.0", true},
           Case{"v0.9.9", "v0.10.0", true},  // numbers, not texts
           Case{"v0.14.1", "v0.15", false}, Case{"", "v9.9.9", false},
           Case{"v0.14.1", "v0.14.1.1", false},
           Case{"v0.14.1", "v0.14.2-rc1", true},  // the number at the part's start
           Case{"v0.14.1", "v0.14.x", true},      // no number: the one before it, 0.14.14
           Case{"v0.14.1", "v0.x.15", false},     // x repeats the 0 before it
       })
    EXPECT_EQ(IsLatestNewer(c.current, c.latest), c.newer) << c.current << " " << c.latest;
}

TEST(ValidVersionText, OnlyPlainVersionsMayNameAFolder) {
  for (const char* ok : {"v0.14.2", "0.15.0", "v1.2.3-rc.1", "v1.2.3+build_7"})
    EXPECT_TRUE(ValidVersionText(ok)) << ok;
  for (const char* bad :
       {"", "v", "..", "v0.14.2/../../x", "v1/2", "v1\\2", "latest", "v1..2", "v1.2.3 "})
    EXPECT_FALSE(ValidVersionText(bad)) << bad;
  // Digits only, so no forbidden character explains the refusal.
  EXPECT_FALSE(ValidVersionText(std::string(70, '1')));
}

}  // namespace
}  // namespace quelt::release
