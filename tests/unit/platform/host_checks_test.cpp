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

}  // namespace
}  // namespace quelt::platform::net
