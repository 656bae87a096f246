/*
 * Checks how a UID is read from hex text and JSON, what bad input does to an existing value, and
 * which bits mark a new one.
 */
#include "quelt/uid.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(UID, TextParsing) {
  UID id = UIDFromString("00ff");
  EXPECT_EQ(id.Bytes()[0], 0x00);
  EXPECT_EQ(id.Bytes()[1], 0xff);
  // Two bytes are given, so the other 14 stay zero and print as 28 digits.
  EXPECT_EQ(id.String(), "00ff" + std::string(28, '0'));
  EXPECT_TRUE(UIDFromString("00fg").IsZero());
  EXPECT_TRUE(UIDFromString("abc").IsZero());
  // 40 digits are 20 bytes; the first 16 are kept and print in lower case.
  EXPECT_EQ(UIDFromString(std::string(40, 'A')).String(), std::string(32, 'a'));

  UID kept = UIDFromString("1122");
  auto r = kept.Set("zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encoding/hex: invalid byte: U+007A 'z'");
  r = kept.Set("123");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encoding/hex: odd length hex string");
  // A failed Set leaves the old value alone, whereas UnmarshalJSON below clears it.
  EXPECT_TRUE(kept.EqualsHex("1122"));
  ASSERT_TRUE(kept.Set("33"));
  EXPECT_TRUE(kept.EqualsHex("3322"));  // only the front is overwritten
}

TEST(UID, JsonForms) {
  EXPECT_EQ(UID().MarshalJSON(), "\"" + std::string(32, '0') + "\"");
  UID id;
  id.UnmarshalJSON("\"0102\"");
  EXPECT_TRUE(id.EqualsHex("0102"));
  id.UnmarshalJSON("\"not hex\"");
  EXPECT_TRUE(id.IsZero());
  id = UIDFromString("ff");
  id.UnmarshalJSON("x");
  EXPECT_TRUE(id.IsZero());

  namespace json = vadrel::encoding::json;
  UID back;
  ASSERT_TRUE(json::FromJson(json::ToJson(UIDFromString("abcd")), back));
  EXPECT_TRUE(back.EqualsHex("abcd"));
}

TEST(UID, NewIsRandomVersion4) {
  UID a = NewUID(), b = NewUID();
  EXPECT_FALSE(a.Equals(b));
  // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
  // binary 10.
  EXPECT_EQ(a.Bytes()[6] >> 4, 4);
  EXPECT_EQ(a.Bytes()[8] & 0xC0, 0x80);
  EXPECT_EQ(a.String().size(), 32u);
}

}  // namespace
}  // namespace quelt
