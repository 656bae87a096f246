#include "platform/net/host_checks.h"

#include <gtest/gtest.h>

namespace quelt::platform::net {
namespace {

TEST(HostKinds, LoopbackAndPorts) {
  for (auto h :
       {"localhost", "LOCALHOST.", "a.localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (auto h : {"example.com", "localhost.example.com", "10.0.0.1", "::2", ""})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  for (auto p : {"", "65536", "-1", "80a", " 80"}) EXPECT_FALSE(ParsePort(p)) << p;
}

TEST(HostKinds, CidrPrefixes) {
  struct Case {
    const char* text;
    const char* address;
    unsigned bits;
  };
  for (auto c : {Case{"10.0.0.0/8", "10.0.0.0", 8}, Case{"0.0.0.0/0", "0.0.0.0", 0},
                 Case{"192.168.1.7/32", "192.168.1.7", 32}, Case{"2001:db8::/32", "2001:db8::", 32},
                 Case{"::1/128", "::1", 128}}) {
    auto parsed = ParseCIDR(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->first.to_string(), c.address) << c.text;
    EXPECT_EQ(parsed->second, c.bits) << c.text;
  }
  for (auto t : {"10.0.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "[::1]/128",
                 "host.example/8", "/8", "10.0.0.0/-1", "10.0.0.0/0008"}) {
    auto parsed = ParseCIDR(t);
    ASSERT_FALSE(parsed) << t;
    EXPECT_EQ(parsed.error().text(), std::string("invalid CIDR address: ") + t);
  }
}

// Every spelling that the system resolver turns into an address is that address; the table's
// right side is what the dialer connects to.
TEST(HostKinds, ResolverAddressSpellings) {
  struct Case {
    const char* text;
    const char* address;
  };
  for (auto c :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.1", "127.0.0.1"}, Case{"127.0.1", "127.0.0.1"},
        Case{"2130706433", "127.0.0.1"}, Case{"0x7f000001", "127.0.0.1"},
        Case{"0X7F000001", "127.0.0.1"}, Case{"0x7f.0.0.1", "127.0.0.1"},
        Case{"0177.0.0.1", "127.0.0.1"}, Case{"127.000.000.001", "127.0.0.1"},
        Case{"017700000001", "127.0.0.1"}, Case{"0", "0.0.0.0"},
        Case{"[::ffff:127.0.0.1]", "127.0.0.1"}, Case{"::ffff:7f00:1", "127.0.0.1"},
        Case{"[::1]", "::1"}, Case{"[127.1]", "127.0.0.1"}, Case{"0:0:0:0:0:0:0:1", "::1"},
        Case{"2001:DB8::1", "2001:db8::1"}}) {
    auto address = ResolverAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->to_string(), c.address) << c.text;
  }
  // Names, and texts the resolver does not read as a number (octal 8, overflow, trailing text).
  for (auto t :
       {"", "localhost", "example.com", "127.0.0.1 x", "127.0.0.1\n", "0128.0.0.1", "4294967296",
        "256.0.0.1", "127.0.0.1.", "1.2.3.4.5", "0x1g", "[]", "::ffff:127.0.0.1]", "[[::1]]"})
    EXPECT_FALSE(ResolverAddress(t)) << t;
  EXPECT_FALSE(ResolverAddress(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace quelt::platform::net
