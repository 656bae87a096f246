/*
 * Checks how a resolver's JSON is decoded into a Response, how answers are picked by type, and how
 * a Response is written out again. Writing and reading are not mirror images: records are written
 * with capitalised keys, while the decoder also takes the lower-case keys that resolvers send.
 */
#include "doh/response.h"

#include <gtest/gtest.h>

#include "vadrel/encoding/json/json.h"

namespace quelt::doh {
namespace {

// As public resolvers answer: lower-case keys inside records, "type" in the question.
constexpr std::string_view resolverReply = R"({"Status":0,"TC":false,"RD":true,"RA":true,
  "AD":false,"CD":false,"Question":[{"name":"example.com.","type":1}],
  "Answer":[{"name":"example.com.","type":5,"TTL":300,"data":"edge.example.net."},
            {"name":"edge.example.net.","type":1,"TTL":60,"data":"192.0.2.1"},
            {"name":"edge.example.net.","type":28,"TTL":60,"data":"2001:db8::1"},
            {"name":"edge.example.net.","type":1,"TTL":60,"data":"192.0.2.2"}]}
  trailing bytes are left unread)";

TEST(Response, DecodesResolverRepliesAndPicksAnswersByType) {
  auto r = DecodeResponse(resolverReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->RD);
  ASSERT_EQ(r->Questions.size(), 1u);
  EXPECT_EQ(r->Questions[0].Name, "example.com.");
  EXPECT_EQ(r->Questions[0].Type, 0);  // only the key "int" carries it
  // Of the four answers, the type 5 and type 28 records are skipped and the two type 1 records
  // keep their order.
  auto a = r->A();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Data, "192.0.2.1");
  EXPECT_EQ(a[1].Data, "192.0.2.2");
  ASSERT_EQ(r->AAAA().size(), 1u);
  EXPECT_EQ(r->AAAA()[0].Data, "2001:db8::1");
  ASSERT_EQ(r->CNAME().size(), 1u);
  EXPECT_EQ(r->CNAME()[0].TTL, 300);
  EXPECT_TRUE(r->TXT().empty());
}

TEST(Response, WritesKeysInOrderAndReadsThemBack) {
  Response r;
  r.Status = 3;
  r.RA = true;
  r.Questions = {{"a.example.", 1}};
  r.Answers = {{"a.example.", 16, 10, "\"v\""}};
  // Empty flags are written too, and the question's type goes out under "int", which is why it
  // survives the round trip here but not in the resolver's reply above.
  const auto text = vadrel::encoding::json::Marshal(vadrel::encoding::json::ToJson(r));
  EXPECT_EQ(text, R"({"Status":3,"RC":false,"RD":false,"RA":true,"AD":false,"CD":false,)"
                  R"("Question":[{"name":"a.example.","int":1}],)"
                  R"("Answer":[{"Name":"a.example.","Type":16,"TTL":10,"Data":"\"v\""}]})");
  auto back = DecodeResponse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Questions[0].Type, 1);
  EXPECT_EQ(back->TXT()[0].Data, "\"v\"");
}

TEST(Response, RefusesWhatIsNotAReply) {
  // In turn: no input, text that is not JSON, a string where a number belongs, a fraction where an
  // integer belongs, and an array at the top level.
  for (auto bad : {"", "not json", R"({"Status":"0"})", R"({"Answer":[{"type":1.5}]})", "[1]"})
    EXPECT_FALSE(DecodeResponse(bad)) << bad;
  // A null is accepted for both a number and a list, unlike a value of the wrong type.
  EXPECT_TRUE(DecodeResponse(R"({"Status":null,"Answer":null})"));
}

}  // namespace
}  // namespace quelt::doh
