/*
 * Checks password hashing with PBKDF2 over SHA-224 and the text form it is stored in,
 * kdf:digest:iterations$salt$hexkey. Fixed vectors tie the output to an independent
 * implementation, and the remaining tests cover fresh salts, parsing of malformed texts and the
 * reading of the hex key.
 */
#include "vadrel/password/password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>

namespace quelt::vadrel::password {
namespace {

// Keys computed independently (Python's hashlib.pbkdf2_hmac with sha224).
struct Vector {
  const char* password;
  const char* salt;
  int iterations;
  const char* text;
};
// The vectors include an empty password, one with UTF-8 bytes and one with a colon. The colon is
// also a separator in the stored text, but the password itself never appears there.
constexpr Vector vectors[] = {
    {"secret", "abcdefgh", 1000,
     "pbkdf2:sha224:1000$abcdefgh$4e8a80766bb285f290c2d6d29260f2746674aaa93324149bafd8ffa0"},
    {"", "AAAAAAAA", 1000,
     "pbkdf2:sha224:1000$AAAAAAAA$e850a563cf49809d42c5293d6573d86b5d85ed82b19d0e62bdaa7954"},
    {"p\xc3\xa4ss:word", "12345678", 1,
     "pbkdf2:sha224:1$12345678$ed4e6b301b30ff139b423035573b5940e1438fe873d1ab024f67e387"},
    {"user:pass", "s4ltS4lt", 1000,
     "pbkdf2:sha224:1000$s4ltS4lt$8fc1fc9430620581225ee241166737d4552dc5bddbf585b9875e8272"},
};

TEST(Password, KnownSaltsGiveTheExactTextAndVerify) {
  for (const auto& v : vectors) {
    const Hashed h = HashWithSalt(v.password, v.salt, v.iterations);
    EXPECT_EQ(h.text, v.text);
    // SHA-224 yields 28 bytes, hence the 56 hex digits in the text.
    EXPECT_EQ(h.key.size(), 28u);
    EXPECT_TRUE(Matches(v.password, v.text)) << v.text;
    EXPECT_FALSE(Matches(std::string(v.password) + "x", v.text)) << v.text;
  }
}

TEST(Password, HashMakesAFreshSaltFromTheAlphabet) {
  const std::regex form(R"(pbkdf2:sha224:1000\$[a-zA-Z0-9]{8}\$[0-9a-f]{56})");
  const Hashed a = Hash("Secret", 1000);
  EXPECT_TRUE(std::regex_match(a.text, form)) << a.text;
  EXPECT_NE(a.text, Hash("Secret", 1000).text);

  const Parsed p = Parse(a.text);
  EXPECT_TRUE(p.error.empty());
  EXPECT_EQ(p.kdf, "pbkdf2");
  EXPECT_EQ(p.digest, "sha224");
  EXPECT_EQ(p.iterations, 1000);
  EXPECT_TRUE(Verify("Secret", p.salt, p.hexKey, p.iterations));
  EXPECT_FALSE(Verify("SEcret", p.salt, p.hexKey, p.iterations));
}

TEST(Password, SaltDrawsEveryCharacterAndZeroTwiceAsOften) {
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i)
    for (char c : Salt(8)) ++counts[c];
  // 26 lower-case letters, 26 upper-case letters and 10 digits.
  EXPECT_EQ(counts.size(), 62u);
  // 16000 draws over 63 slots: about 254 per character, 508 for the digit 0.
  EXPECT_GT(counts['0'], 400);
  // Both limits sit well away from the expected 508 and 254, so chance is very unlikely to fail
  // them.
  EXPECT_LT(counts['a'], 350);
  EXPECT_EQ(Salt(0), "");
  EXPECT_EQ(Salt(23).size(), 23u);
}

TEST(Password, ParseReportsMalformedTexts) {
  const Parsed none = Parse("abc");
  EXPECT_EQ(none.error, "invalid format");
  EXPECT_EQ(none.kdf, "");

  // The pieces read before the fault are kept, so a caller has to look at error and not at whether
  // kdf is filled.
  const Parsed two = Parse("a:b:c");
  EXPECT_EQ(two.error, "invalid format");
  EXPECT_EQ(two.kdf, "a");
  EXPECT_EQ(two.digest, "b");
  EXPECT_EQ(two.salt, "");

  EXPECT_EQ(Parse("a:b:c:d").error, "invalid format");
  // A count that isn't a number reads as 0.
  EXPECT_EQ(Parse("p:s:x$salt$00").iterations, 0);
  EXPECT_FALSE(Matches("", "abc"));
  EXPECT_FALSE(Matches("", "a:b:c"));
}

TEST(Password, VerifyReadsTheHexKeyUpToItsFirstBadDigit) {
  const Vector& v = vectors[0];
  const Parsed p = Parse(v.text);
  // Upper-case digits decode the same bytes.
  std::string upper = p.hexKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(Verify(v.password, p.salt, upper, p.iterations));
  // A key cut short by a bad digit, or a trailing odd digit on a short key, matches nothing.
  EXPECT_FALSE(Verify(v.password, p.salt, p.hexKey.substr(0, 20) + "zz" + p.hexKey.substr(22),
                      p.iterations));
  // All 56 digits come before the z, so the key is already complete when reading stops.
  EXPECT_TRUE(Verify(v.password, p.salt, p.hexKey + "z", p.iterations));
  EXPECT_FALSE(Verify(v.password, p.salt, p.hexKey.substr(0, 55), p.iterations));
}

}  // namespace
}  // namespace quelt::vadrel::password
