/*
 * Checks the text form of host and port in both directions, along with the text of a socket
 * endpoint. The difficulty throughout is the colon, which separates the port but also occurs
 * inside IPv6 addresses, so brackets must mark where such a host ends.
 */
#include <gtest/gtest.h>

#include "platform/net/address.h"

namespace quelt::platform::net {
namespace {

TEST(Address, JoinBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.1.2.3", 80), "10.1.2.3:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("", 8080), ":8080");
}

TEST(Address, SplitHostPort) {
  // A null `error` marks an input that must split; otherwise `host` and `port` stay null and are
  // not compared.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", "5000", nullptr},
      {"[2001:db8::1]:443", "2001:db8::1", "443", nullptr},
      {"name.example:80", "name.example", "80", nullptr},
      {":8080", "", "8080", nullptr},
      {"10.1.2.3", nullptr, nullptr, "address 10.1.2.3: missing port in address"},
      {"2001:db8::1", nullptr, nullptr, "address 2001:db8::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(Address, EndpointTextShowsMappedIPv4Plainly) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("127.0.0.1"), 80)), "127.0.0.1:80");
  // An IPv4 address mapped into IPv6 loses its ::ffff: prefix and needs no brackets, unlike ::1
  // below.
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::ffff:10.0.0.1"), 9)), "10.0.0.1:9");
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::1"), 443)), "[::1]:443");
}

}  // namespace
}  // namespace quelt::platform::net
