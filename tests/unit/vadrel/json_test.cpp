/*
 * Exercises the JSON layer in both directions: text to a Json tree, tree to a record, and back to
 * bytes on a stream or in a file. Two local records, one nested in the other, supply the toJson
 * and fromJson hooks that the library's ToJson and FromJson calls reach by argument type. Output
 * is compared byte for byte and errors mostly by their whole text, so a change of key order,
 * escaping, number form or wording breaks a test here.
 */
#include "vadrel/encoding/json/json.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::vadrel::encoding::json {
namespace {

using quelt::testing::ModeOf;
using quelt::testing::Names;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

// The nested record. Its 16-bit port is what puts 70000 and -1 out of range in the error table
// further down.
struct Inner {
  std::string Name;
  std::uint16_t Port = 0;
};
// The name is written even when empty, while a port of 0 is dropped: Inner{"x", 0} becomes
// {"name":"x"}.
void toJson(Json& j, const Inner& v) {
  ObjectWriter(j).Put("name", v.Name).PutOmitEmpty("port", v.Port);
}
// A key that is absent is no error and leaves its field as it was, so {"port":1} decodes with an
// empty name. The outcome of the whole chain comes out of Done().
Result<void> fromJson(const Json& j, Inner& v) {
  return ObjectReader(j).Get("name", v.Name).Get("port", v.Port).Done();
}

// Has one field for each kind of value the readers and writers treat differently: text, boolean,
// signed integer, floating point, time, optional record and list of shared records. The last field
// is a string that is written even when empty, unlike the first.
struct Outer {
  std::string Text;
  bool Flag = false;
  std::int32_t Count = 0;
  double Ratio = 0;
  Time When;
  std::optional<Inner> One;
  std::vector<std::shared_ptr<Inner>> Many;
  std::string Always;
};
// The order of these calls is the order of the keys in the output, which the byte-exact tests
// depend on. Fields with Put appear in every document, those with PutOmitEmpty only when they hold
// something.
void toJson(Json& j, const Outer& v) {
  ObjectWriter(j)
      .PutOmitEmpty("text", v.Text)
      .PutOmitEmpty("flag", v.Flag)
      .PutOmitEmpty("count", v.Count)
      .PutOmitEmpty("ratio", v.Ratio)
      .Put("when", v.When)
      .PutOmitEmpty("one", v.One)
      .PutOmitEmpty("many", v.Many)
      .Put("always", v.Always);
}
// Nested records go through the other fromJson, and an error from there gains a prefix such as in
// "one": or in "many"[1]: on its way out.
Result<void> fromJson(const Json& j, Outer& v) {
  return ObjectReader(j)
      .Get("text", v.Text)
      .Get("flag", v.Flag)
      .Get("count", v.Count)
      .Get("ratio", v.Ratio)
      .Get("when", v.When)
      .Get("one", v.One)
      .Get("many", v.Many)
      .Get("always", v.Always)
      .Done();
}

TEST(JsonMarshal, EscapesAndLayoutAreByteExact) {
  Json doc = Json::object();
  doc["html"] = "<a href=\"x\">&</a>";
  doc["ctl"] = std::string("\t\n\r\b\f\x01\x7f\\", 8);
  // The two Unicode line separators are escaped although other text outside ASCII is written as it
  // is.
  doc["uni"] = "é\u2028\u2029日";
  doc["bad"] = std::string("a\xff\xc3z");
  // The last number is the largest unsigned 64-bit value, which would lose digits if it passed
  // through a double. The two extreme floats pin the exponent form: a plus sign for 1e+21 and no
  // padding zero in 1e-7.
  doc["num"] = Json::array({1, -2, 1.5, 1e21, 1e-7, 18446744073709551615u});
  doc["empty"] = Json::object();
  doc["list"] = Json::array();
  doc["nested"] = Json::array({Json::object({{"k", true}}), nullptr});

  // Keys appear in the order they were added, not sorted: html comes before ctl.
  EXPECT_EQ(Marshal(doc),
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"ctl\":\"\\t\\n\\r\\b\\f\\u0001\x7f\\\\\","
            "\"uni\":\"é\\u2028\\u2029日\",\"bad\":\"a\\ufffd\\ufffdz\","
            "\"num\":[1,-2,1.5,1e+21,1e-7,18446744073709551615],"
            "\"empty\":{},\"list\":[],\"nested\":[{\"k\":true},null]}");
  // Empty arrays and objects stay closed on one line, while filled ones put each element on a line
  // of its own.
  EXPECT_EQ(MarshalIndent(Json::parse(R"({"a":1,"b":[{"c":"d"},[]],"e":{}})"), "", "\t"),
            "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t{\n\t\t\t\"c\": \"d\"\n\t\t},\n\t\t[]\n\t],\n"
            "\t\"e\": {}\n}");
}

TEST(JsonParse, ErrorsSayWhatIsWrong) {
  auto r = Parse("{\"a\": 1,\n \"b\" 2}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Syntax));
  EXPECT_NE(r.error().text().find("line 2, column"), std::string::npos) << r.error().text();

  // Input that stops too early has its own error kind, apart from Syntax, whether it is empty,
  // inside an array or inside a string.
  for (std::string_view truncated : {"", "{\"a\": [1, 2", "\"abc"}) {
    r = Parse(truncated);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::Truncated)) << truncated;
    EXPECT_TRUE(r.error().text().starts_with("unexpected end of JSON input")) << r.error().text();
  }
  // Parse wants the whole text to be one value, so anything but blanks after it is an error.
  // ParseStream below accepts a second value behind the first and returns just the first.
  EXPECT_FALSE(Parse("{} x"));

  std::istringstream in("{\"a\":1} {\"a\":2}");
  auto first = ParseStream(in);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
}

// Keys are found through an index: an object of 300,000 keys is read, decoded as a record (its
// missing fields looked up without regard to case) and searched key by key in well under a
// second, where a scanned list takes many minutes. Order and duplicates behave as before: a
// repeated key keeps its first place and takes the last value.
TEST(JsonObject, ManyKeysAreIndexedAndKeepTheirOrder) {
  constexpr int kKeys = 300000;
  std::string text = "{\"count\":1";
  for (int i = 0; i < kKeys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  // The key count comes a second time here, and TEXT differs in case from the field name the
  // record asks for.
  text += ",\"count\":2,\"TEXT\":\"folded\"}";
  TempDir dir;
  WriteAll(dir / "big.json", text);
  auto doc = ReadFile(dir / "big.json");
  ASSERT_TRUE(doc) << doc.error().text();
  // 300,000 numbered keys plus count and TEXT; the repeated count adds no entry.
  ASSERT_EQ(doc->size(), static_cast<std::size_t>(kKeys) + 2);
  EXPECT_EQ(doc->begin().key(), "count");
  EXPECT_EQ(doc->begin().value(), 2);
  EXPECT_EQ((--doc->end()).key(), "TEXT");

  Outer v;
  ASSERT_TRUE(FromJson(*doc, v));
  // The later value 2 has replaced the 1 that opened the document.
  EXPECT_EQ(v.Count, 2);
  EXPECT_EQ(v.Text, "folded");

  // Fatal assertions end the test at the first wrong key instead of printing up to 300,000
  // failures.
  for (int i = 0; i < kKeys; ++i) {
    auto it = doc->find("k" + std::to_string(i));
    ASSERT_NE(it, doc->end()) << i;
    ASSERT_EQ(*it, i);
  }
  EXPECT_EQ(doc->find("k" + std::to_string(kKeys)), doc->end());

  // Erasing moves the later keys down; copies and moves carry a working index.
  Json copy = *doc;
  ASSERT_EQ(copy.erase("k0"), 1u);
  // The key count still holds the first place, so k1 now stands where k0 was.
  EXPECT_EQ(std::next(copy.begin()).key(), "k1");
  EXPECT_EQ(copy["k299999"], 299999);
  Json moved = std::move(copy);
  moved["new"] = true;
  EXPECT_EQ((--moved.end()).key(), "new");
  EXPECT_EQ(moved.at("TEXT"), "folded");
  // The copy lost k0 and gained new, so the sizes agree again. The original still has its k0,
  // which shows that the copy shares nothing with it.
  EXPECT_EQ(moved.size(), doc->size());
  EXPECT_EQ(doc->count("k0"), 1u);
}

TEST(JsonFields, OmissionAndAlwaysWrittenFields) {
  Outer v;
  // A default record drops its empty text, false, zeros, absent optional and empty list. The
  // default Time still prints, as the first instant of year 1.
  EXPECT_EQ(Marshal(ToJson(v)), R"({"when":"0001-01-01T00:00:00Z","always":""})");
  v.Text = "t", v.Flag = true, v.Count = -3, v.Ratio = 0.25;
  v.One = Inner{"x", 0};
  v.Many = {std::make_shared<Inner>(Inner{"y", 80})};
  EXPECT_EQ(Marshal(ToJson(v)),
            R"({"text":"t","flag":true,"count":-3,"ratio":0.25,"when":"0001-01-01T00:00:00Z",)"
            R"("one":{"name":"x"},"many":[{"name":"y","port":80}],"always":""})");
}

TEST(JsonFields, DecodingRulesAndErrorsNamingTheKey) {
  Outer v;
  // Values set beforehand show that decoding writes just what the document gives: neither the null
  // for text nor the absent count resets its field.
  v.Text = "kept";
  v.Count = 7;
  ASSERT_TRUE(
      FromJson(Json::parse(R"({"text":null,"unknown":[1,{}],"many":[null,{"port":1}]})"), v));
  EXPECT_EQ(v.Text, "kept");
  EXPECT_EQ(v.Count, 7);
  // The null element is skipped rather than stored as a null pointer, so the record with port 1
  // lands at index 0.
  ASSERT_EQ(v.Many.size(), 1u);
  EXPECT_EQ(v.Many[0]->Port, 1);

  // Keys match without regard to case when no exact key is there; the exact key wins.
  Inner in;
  ASSERT_TRUE(FromJson(Json::parse(R"({"NAME":"upper","Port":5})"), in));
  EXPECT_EQ(in.Name, "upper");
  EXPECT_EQ(in.Port, 5);
  // The folded match comes first in the document, so taking the first key that fits would give the
  // wrong name.
  ASSERT_TRUE(FromJson(Json::parse(R"({"Name":"folded","name":"exact"})"), in));
  EXPECT_EQ(in.Name, "exact");

  struct Case {
    const char* doc;
    Errc kind;
    const char* text;
  };
  // The two integers lie one past either end of int32, whose range is -2147483648 to 2147483647.
  // 1e3 is refused although its value is whole, because it is written as a floating number, and it
  // is reported as 1000.0. 1e30 is reported as out of range, not as a non-integer. Errors inside a
  // list carry the element's index from zero.
  const Case cases[] = {
      {R"({"flag":"yes"})", Errc::WrongType,
       R"(wrong type for key "flag": expected boolean, got string)"},
      {R"({"count":"1"})", Errc::WrongType,
       R"(wrong type for key "count": expected number, got string)"},
      {R"({"count":2147483648})", Errc::OutOfRange,
       R"(number 2147483648 out of range for key "count" of type int32)"},
      {R"({"count":-2147483649})", Errc::OutOfRange,
       R"(number -2147483649 out of range for key "count" of type int32)"},
      {R"({"count":1.5})", Errc::NotInteger,
       R"(number 1.5 is not an integer for key "count" of type int32)"},
      {R"({"count":1e3})", Errc::NotInteger,
       R"(number 1000.0 is not an integer for key "count" of type int32)"},
      {R"({"count":1e30})", Errc::OutOfRange,
       R"(number 1e+30 out of range for key "count" of type int32)"},
      {R"({"one":{"port":70000}})", Errc::OutOfRange,
       R"(in "one": number 70000 out of range for key "port" of type uint16)"},
      {R"({"one":{"port":-1}})", Errc::OutOfRange,
       R"(in "one": number -1 out of range for key "port" of type uint16)"},
      {R"({"one":"x"})", Errc::WrongType,
       R"(wrong type for key "one": expected object, got string)"},
      {R"({"many":{}})", Errc::WrongType,
       R"(wrong type for key "many": expected array, got object)"},
      {R"({"many":[{},{"name":3}]})", Errc::WrongType,
       R"(in "many"[1]: wrong type for key "name": expected string, got number)"},
      {R"({"when":"yesterday"})", Errc::InvalidValue,
       R"(invalid value for key "when": parsing time "yesterday" as RFC 3339: bad date)"},
      {R"([1])", Errc::WrongType, R"(wrong type for JSON value: expected object, got array)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps fields decoded before one error from reaching the next.
    Outer o;
    auto r = FromJson(Json::parse(c.doc), o);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(r.error().is(c.kind)) << c.doc;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(JsonTime, Rfc3339RoundTrips) {
  // These are already in the form Format writes: a fraction without trailing zeros, and the offset
  // as given. Getting them back unchanged means Time keeps the offset along with the instant.
  const char* texts[] = {"0001-01-01T00:00:00Z", "2020-03-07T09:05:01Z",
                         "2020-03-07T09:05:01.5+02:00", "1999-12-31T23:59:59.123456789-07:30",
                         "2024-02-29T00:00:00.000001Z"};
  for (const char* t : texts) {
    auto parsed = Time::Parse(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ(parsed->Format(), t);
  }
  EXPECT_TRUE(Time().IsZero());
  // 11:05:01 at two hours ahead is 09:05:01 in UTC, so both texts name one instant.
  EXPECT_EQ(Time::Parse("2020-03-07T11:05:01+02:00")->UnixSeconds(),
            Time::Parse("2020-03-07T09:05:01Z")->UnixSeconds());
  EXPECT_EQ(Time::Parse("2020-03-07T09:05:01.120Z")->Format(), "2020-03-07T09:05:01.12Z");
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromTimePoint(now).TimePoint(), now);
  // In turn: a day February lacks, a blank in place of the T, no offset, hour 24, a point with no
  // digits after it, and text left over behind the Z.
  for (const char* bad : {"2020-02-30T00:00:00Z", "2020-03-07 09:05:01Z", "2020-03-07T09:05:01",
                          "2020-03-07T24:00:00Z", "2020-03-07T09:05:01.Z", "2020-03-07T09:05:01Zx"})
    EXPECT_FALSE(Time::Parse(bad)) << bad;
}

TEST(JsonFile, WritersAreByteExactAndOwnerOnly) {
  TempDir dir;
  Outer v;
  // The < shows that files get the same escaping as Marshal.
  v.One = Inner{"a<b", 1};
  ASSERT_TRUE(EncodePrettyFile(dir / "pretty.json", v));
  // Both file writers end the text with a newline, which Marshal doesn't add.
  EXPECT_EQ(ReadAll(dir / "pretty.json"),
            "{\n\t\"when\": \"0001-01-01T00:00:00Z\",\n\t\"one\": {\n\t\t\"name\": \"a\\u003cb\",\n"
            "\t\t\"port\": 1\n\t},\n\t\"always\": \"\"\n}\n");
  // Mode 0600 lets the owner read and write and gives group and others nothing.
  EXPECT_EQ(ModeOf(dir / "pretty.json"), 0600u);
  ASSERT_TRUE(EncodeFile(dir / "compact.json", v));
  EXPECT_EQ(ReadAll(dir / "compact.json"),
            "{\"when\":\"0001-01-01T00:00:00Z\",\"one\":{\"name\":\"a\\u003cb\",\"port\":1},"
            "\"always\":\"\"}\n");
  std::ostringstream out;
  ASSERT_TRUE(Encode(out, v));
  EXPECT_EQ(out.str(), ReadAll(dir / "compact.json"));

  Outer back;
  ASSERT_TRUE(DecodeFile(dir / "pretty.json", back));
  // Fatal, because the next line dereferences the optional and that is undefined when it is empty.
  ASSERT_TRUE(back.One);
  EXPECT_EQ(back.One->Name, "a<b");
  std::istringstream in(out.str());
  Outer fromStream;
  ASSERT_TRUE(Decode(in, fromStream));
  EXPECT_EQ(fromStream.One->Port, 1);
}

TEST(JsonFile, DecodeFileErrorsNameTheFile) {
  TempDir dir;
  Outer v;
  auto missing = dir / "missing.json";
  auto r = DecodeFile(missing, v);
  ASSERT_FALSE(r);
  // File errors are built from the step that failed, the path and the system's reason.
  EXPECT_EQ(r.error().text(), "open " + missing.string() + ": no such file or directory");

  WriteAll(dir / "bad.json", "{\"count\": \"x\"}");
  r = DecodeFile(dir / "bad.json", v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir / "bad.json").string() +
                                  R"(: wrong type for key "count": expected number, got string)");

  WriteAll(dir / "cut.json", "{\"count\": 1,");
  r = DecodeFile(dir / "cut.json", v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with((dir / "cut.json").string() + ": unexpected end of JSON input"))
      << r.error().text();

  // Text that isn't JSON at all must be told from text that was cut short, so this one is Syntax.
  WriteAll(dir / "text.json", "version=1\n");
  r = DecodeFile(dir / "text.json", v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Syntax));

  // The message names the read step, as POSIX lets a directory be opened for reading and refuses
  // the read.
  r = DecodeFile(dir.path(), v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir.path().string() + ": is a directory");
}

TEST(JsonFile, FailedWriteKeepsOldFile) {
  TempDir dir;
  // A directory standing at the target path makes the write fail. The listing at the end shows
  // that it is still there and that no temporary file is left beside it.
  std::filesystem::create_directory(dir / "config.json");
  auto r = EncodePrettyFile(dir / "config.json", Outer{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir / "config.json").string() + ": is a directory");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});
}

}  // namespace
}  // namespace quelt::vadrel::encoding::json
