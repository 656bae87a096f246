#include "platform/error.h"

#include <gtest/gtest.h>

namespace quelt::platform {
namespace {

TEST(Error, WrapKeepsCauseChainAndCodes) {
  Error leaf("connection refused", std::make_error_code(std::errc::connection_refused));
  Error top = Error::context("dial", Error::context("pool", leaf));
  EXPECT_EQ(top.text(), "dial: pool: connection refused");
  EXPECT_TRUE(top.is(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(top.is(std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(top.firstCode(), std::make_error_code(std::errc::connection_refused));
  Result<int> r = top;
  EXPECT_FALSE(r);
  EXPECT_THROW((void)r.value(), ErrorException);
}

}  // namespace
}  // namespace quelt::platform
