// Replies of DNS servers: answers are taken only from a reply to our own question, names follow
// compression pointers without looping, and anything cut or malformed is refused.
#include "platform/dns/dns.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::platform::dns {
namespace {

std::string u16(unsigned v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// A reply header and the echoed question for example.org.
std::string head(unsigned id, unsigned flags, unsigned answers, Type type = Type::A) {
  return u16(id) + u16(flags) + u16(1) + u16(answers) + u16(0) + u16(0) +
         EncodeQuery(0, "example.org", type).substr(12);
}

std::string record(Type type, std::string data) {
  return "\xc0\x0c" + u16(static_cast<unsigned>(type)) + u16(1) + u16(0) + u16(60) +
         u16(static_cast<unsigned>(data.size())) + data;
}

TEST(DnsReply, DecodesOnlyWhatWasAsked) {
  // An alias first, then two addresses; the alias is not an answer to an A question.
  const std::string reply = head(7, 0x8180, 3) + record(Type::CNAME, "\x03www\xc0\x0c") +
                            record(Type::A, std::string("\xc0\x00\x02\x07", 4)) +
                            record(Type::A, std::string("\x7f\x00\x00\x01", 4));
  auto r = DecodeReply(reply, 7, Type::A);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->values, (std::vector<std::string>{"192.0.2.7", "127.0.0.1"}));

  const std::string ns = head(9, 0x8180, 1, Type::NS) + record(Type::NS, "\x03ns1\xc0\x0c");
  auto n = DecodeReply(ns, 9, Type::NS);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->values, std::vector<std::string>{"ns1.example.org"});

  auto t = DecodeReply(head(3, 0x8380, 0), 3, Type::A);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(DecodeReply(head(4, 0x8183, 0), 4, Type::A)->rcode, 3);
}

TEST(DnsReply, RefusesForeignAndMalformedReplies) {
  const std::string a4("\x7f\x00\x00\x01", 4);
  const struct {
    const char* why;
    std::string reply;
    Type type = Type::A;
  } cases[] = {
      {"another query's id", head(8, 0x8180, 1) + record(Type::A, a4)},
      {"a query, not a reply", head(7, 0x0100, 1) + record(Type::A, a4)},
      {"cut header", head(7, 0x8180, 1).substr(0, 9)},
      {"record past the end", head(7, 0x8180, 1) + record(Type::A, a4).substr(0, 13)},
      {"address of the wrong size", head(7, 0x8180, 1) + record(Type::A, "\x7f\x00\x01")},
      // The record's data (at offset 41) points at itself.
      {"pointer loop", head(7, 0x8180, 1, Type::NS) + record(Type::NS, "\xc0\x29"), Type::NS},
      {"pointer out of the message", head(7, 0x8180, 1, Type::NS) + record(Type::NS, "\xc3\xff"),
       Type::NS},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeReply(c.reply, 7, c.type)) << c.why;
}

}  // namespace
}  // namespace quelt::platform::dns
