#include "platform/net/host_port.h"

#include <gtest/gtest.h>

namespace quelt::platform::net {
namespace {

TEST(SplitHostPort, SplitsNamesAndLiterals) {
  struct Case {
    std::string_view in, host, port;
  } cases[] = {
      {"example.com:443", "example.com", "443"},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[::1]:8443", "::1", "8443"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {"host:", "host", ""},
      {":80", "", "80"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
  struct Case {
    std::string_view in, text;
  } cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"1::2:80", "address 1::2:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
}

TEST(HostKinds, LoopbackAndPorts) {
  for (auto h :
       {"localhost", "LOCALHOST.", "a.localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (auto h : {"example.com", "localhost.example.com", "10.0.0.1", "::2", ""})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  for (auto p : {"", "65536", "-1", "80a", " 80"}) EXPECT_FALSE(ParsePort(p)) << p;
}

}  // namespace
}  // namespace quelt::platform::net
