#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quelt::platform {
namespace {

struct Named {
  std::string String() const { return "named!"; }
};

enum class Color { Red = 3 };

TEST(Sprintf, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  const std::string s = "abc";
  const Case cases[] = {
      {Sprintf("%s|%v|%d", s, std::string_view("sv"), 42), "abc|sv|42"},
      {Sprintf("%-6s|%6s|%06d|%-4d|%+d|% d", "ab", "ab", -42, 7, 5, 5),
       "ab    |    ab|-00042|7   |+5| 5"},
      {Sprintf("%5.2f|%.0f|%f|%e|%g", 3.14159, 2.5, 1.0, 1234.5, 0.0001),
       " 3.14|2|1.000000|1.234500e+03|0.0001"},
      {Sprintf("%v|%v|%v|%v|%v", 1.0, 0.1, 1e6, 123456.0, 1e-5), "1|0.1|1e+06|123456|1e-05"},
      {Sprintf("%v|%v|%v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan("")),
       "+Inf|-Inf|NaN"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%x|%X|%#x|%08x|%o|%b", 255, 255, 255, 255, 8, 5), "ff|FF|0xff|000000ff|10|101"},
      {Sprintf("%x|% x", "hi", "hi"), "6869|68 69"},
      {Sprintf("%c|%c|%v|%d", 'A', 0x263A, 'z', 'z'), "A|\u263A|z|122"},
      {Sprintf("%q|%q|%q", "a\"b\n", std::string("\x01\xff"), 'x'),
       "\"a\\\"b\\n\"|\"\\x01\\xff\"|'x'"},
      {Sprintf("100%%|%5%|%.2s|%.1s", "héllo", "é"), "100%|%|hé|é"},
      {Sprintf("%s|%v|%d", Error("boom"), std::filesystem::path("/tmp/x"), Color::Red),
       "boom|/tmp/x|3"},
      {Sprintf("%s|%v", Named{}, Named{}), "named!|named!"},
      {Sprintf("%d|%d|%v", std::uint16_t{65535}, std::int64_t{-9223372036854775807 - 1},
               std::uint64_t{18446744073709551615u}),
       "65535|-9223372036854775808|18446744073709551615"},
      {Sprintf("%5t|%-7v|%3s", true, false, "日本語x"), " true|false  |日本語x"},
      {Sprintf("%v|%s", nullptr, static_cast<const char*>(nullptr)), "<nil>|%!s(<nil>)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ArgumentMismatchesAreShownInPlace) {
  EXPECT_EQ(Sprintf("%s and %d", "one"), "one and %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%t", 1.5), "%!t(float64=1.5)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("[DEBUG] %v", "a", true), "[DEBUG] a%!(EXTRA bool=true)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%T|%T|%T", "s", 1, 2.0), "string|int|float64");
}

TEST(Quote, EscapesLikeTheSystemQuoting) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("tab\there\\"), "\"tab\\there\\\\\"");
  EXPECT_EQ(Quote("\x7f\u2028é"), "\"\\x7f\\u2028é\"");
}

}  // namespace
}  // namespace quelt::platform
