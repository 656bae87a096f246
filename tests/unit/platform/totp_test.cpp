#include "platform/totp/totp.h"

#include <gtest/gtest.h>

#include <regex>

namespace quelt::platform::totp {
namespace {

using namespace std::chrono_literals;

Clock::time_point at(std::int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

// The SHA-1 secret of the test vectors, "12345678901234567890" in base32.
constexpr std::string_view rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, CodesOfTheReferenceVectors) {
  // The reference codes cut to six digits (their last six); the vector of the year 2603 lies
  // beyond the range of the system clock's nanoseconds.
  struct Case {
    std::int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},
               {1111111109, "081804"},
               {1111111111, "050471"},
               {1234567890, "005924"},
               {2000000000, "279037"}};
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateCode(rfcSecret, at(c.time)), c.code) << c.time;
    EXPECT_TRUE(Validate(c.code, rfcSecret, at(c.time))) << c.time;
  }
  // Lower case and padding read the same secret.
  EXPECT_EQ(GenerateCode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq====", at(59)), "287082");
  EXPECT_EQ(GenerateCode("not base32!", at(59)), "");
}

TEST(Totp, OnePeriodOfSkewEitherWay) {
  const auto now = at(1111111111);
  struct Case {
    std::chrono::seconds shift;
    bool valid;
  } cases[] = {{0s, true}, {-30s, true}, {30s, true}, {-60s, false}, {60s, false}};
  for (const auto& c : cases) {
    const std::string code = GenerateCode(rfcSecret, now + c.shift);
    EXPECT_EQ(Validate(code, rfcSecret, now), c.valid) << c.shift.count();
  }
}

TEST(Totp, MalformedCodesNeverValidate) {
  const auto now = at(59);
  for (std::string code : {"", "28708", "2870820", " 287082", "28708x", "\xff\xfe\xfd\xfc\xfb\xfa"})
    EXPECT_FALSE(Validate(code, rfcSecret, now)) << code;
  EXPECT_FALSE(Validate("287082", "", now));
  EXPECT_FALSE(Validate("287082", "1!", now));
}

TEST(Totp, GeneratedKeysAndTheirURL) {
  auto key = Generate("Ferrovane-Client", "site.test");
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::regex_match(key->Secret, std::regex("[A-Z2-7]{32}"))) << key->Secret;
  EXPECT_EQ(Base32Decode(key->Secret)->size(), 20u);
  EXPECT_NE(Generate("Ferrovane-Client", "site.test")->Secret, key->Secret);
  EXPECT_EQ(key->URL(),
            "otpauth://totp/Ferrovane-Client:site.test?algorithm=SHA1&digits=6"
            "&issuer=Ferrovane-Client&period=30&secret=" +
                key->Secret);
  EXPECT_FALSE(Generate("", "site.test"));
  EXPECT_FALSE(Generate("Ferrovane-Client", ""));
}

TEST(Totp, Base32RoundTrips) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(Base32Decode(Base32Encode(bytes)), bytes);
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
}

}  // namespace
}  // namespace quelt::platform::totp
