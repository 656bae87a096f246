/*
 * Runs jsonDecode over a table of request bodies inside a coroutine, checking which ones decode,
 * what port they leave in the request and, where a case names one, the error text.
 */
#include "quelt/modules/api/json_io.h"

#include <gtest/gtest.h>

#include "hubs/api_records.h"
#include "support/run_async.h"

namespace quelt::api {
namespace {

using quelt::testing::RunAsync;
namespace asio = boost::asio;

TEST(JsonDecode, ReadsTheFirstValueWithinTheCap) {
  struct Case {
    std::string body;
    int port;  // decoded value, -1 when decoding fails
    std::string error;
  };
  // Any value joined to this exceeds the cap. Placed before the closing brace it makes the object
  // itself too long; placed after the brace, the value has already ended within the cap.
  const std::string big(kMaxBodyBytes, ' ');
  const Case cases[] = {
      {R"({"port":80,"unknown":[1,2]})", 80, ""},
      {R"({"port":81} {"port":82} trailing)", 81, ""},
      {R"({})", 7, ""},  // missing keys leave the field as it was
      {R"({"port":80)" + big + "}", -1, "http: request body too large"},
      {R"({"port":83})" + big + "junk", 83, ""},  // what follows the value is not read
      {R"({"port":70000})", -1, ""},
      {"", -1, ""},
  };
  RunAsync([&cases](asio::any_io_executor) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto body = platform::http::StringBody(c.body);
      // Starting from 7 tells an untouched field from a decoded one.
      hubs::PortRequest request{.Port = 7};
      auto decoded = co_await jsonDecode(*body, request);
      if (c.port >= 0) {
        EXPECT_TRUE(decoded) << c.body.substr(0, 40) << ": " << decoded.error().text();
        EXPECT_EQ(request.Port, c.port) << c.body.substr(0, 40);
      } else {
        EXPECT_FALSE(decoded) << c.body.substr(0, 40);
        if (!c.error.empty() && !decoded) {
          EXPECT_EQ(decoded.error().text(), c.error);
        }
      }
    }
  });
}

}  // namespace
}  // namespace quelt::api
