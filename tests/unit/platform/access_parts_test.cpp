// The small pieces the access-protection steps stand on: base64, basic credentials, forms, QR
// images, the blocking-work pool and the coroutine lock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/base64.h"
#include "platform/blocking.h"
#include "platform/http/basic_auth.h"
#include "platform/http/form.h"
#include "platform/qr/qr.h"
#include "support/run_async.h"

namespace quelt::platform {
namespace {

namespace asio = boost::asio;
using quelt::testing::RunAsync;

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain);
  }
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "=Zg="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(BasicAuth, ReadsOnlyWellFormedCredentials) {
  struct Case {
    const char* header;  // null: no header
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", std::pair<std::string, std::string>{"user", "pass"}},
      {"basic dXNlcjpwYTpzcw==", std::pair<std::string, std::string>{"user", "pa:ss"}},
      {"Basic OnNlY3JldA==", std::pair<std::string, std::string>{"", "secret"}},
      {"Basic dXNlcg==", std::nullopt},  // no colon
      {"Basic not-base64", std::nullopt},
      {"Basicdxnlcjpwyxnz", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.header.set(boost::beast::http::field::authorization, c.header);
    const auto got = BasicAuth(r);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.header ? c.header : "none");
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

http::Request formRequest(std::string method, std::string body, std::string query = {},
                          std::string type = "application/x-www-form-urlencoded") {
  http::Request r;
  r.method = std::move(method);
  r.rawQuery = std::move(query);
  if (!type.empty()) r.header.set("Content-Type", type);
  r.contentLength = static_cast<std::int64_t>(body.size());
  r.body = http::StringBody(std::move(body));
  return r;
}

TEST(Form, BodyValuesComeBeforeQueryValuesAndTheBodyStaysReadable) {
  RunAsync([](asio::any_io_executor) -> asio::awaitable<void> {
    auto r = formRequest("POST", "password=s%C3%A4cret+x&otp=1&otp=2", "otp=3&q=a+b",
                         "application/x-www-form-urlencoded; charset=UTF-8");
    auto form = co_await http::ParseForm(r);
    EXPECT_TRUE(form);
    if (!form) co_return;
    EXPECT_EQ(form->post.Get("password"),
              "s\xc3\xa4"
              "cret x");
    EXPECT_EQ(form->post.Get("otp"), "1");
    EXPECT_FALSE(form->post.Has("q"));
    EXPECT_EQ(form->all.Get("q"), "a b");
    EXPECT_EQ(form->all.items.size(), 5u);
    auto again = co_await http::ReadAll(*r.body, 1 << 20);
    EXPECT_EQ(again.value(), "password=s%C3%A4cret+x&otp=1&otp=2");

    // A GET or another media type reads only the query.
    auto get = formRequest("GET", "password=x", "otp=7");
    auto json = formRequest("POST", "password=x", "", "application/json");
    EXPECT_EQ((co_await http::ParseForm(get))->all.Get("password"), "");
    EXPECT_EQ((co_await http::ParseForm(get))->all.Get("otp"), "7");
    EXPECT_FALSE((co_await http::ParseForm(json))->all.Has("password"));
  });
}

TEST(Form, MalformedOrOversizedFormsFail) {
  RunAsync([](asio::any_io_executor) -> asio::awaitable<void> {
    struct Case {
      http::Request request;
      std::string error;
    } cases[] = {
        {formRequest("POST", "password=%zz"), "invalid URL escape \"%zz\""},
        {formRequest("POST", "password=x%"), "invalid URL escape \"%\""},
        {formRequest("POST", "a=1;b=2"), "invalid semicolon separator in query"},
        {formRequest("POST", "password=x", "q=%G1"), "invalid URL escape \"%G1\""},
        {formRequest("POST", std::string(http::MaxFormSize + 1, 'a')), "http: POST too large"},
    };
    for (auto& c : cases) {
      auto form = co_await http::ParseForm(c.request);
      EXPECT_FALSE(form);
      if (!form) {
        EXPECT_EQ(form.error().text(), c.error);
      }
    }
  });
}

TEST(QR, WritesAGrayPNGOfTheAskedSize) {
  auto png =
      qr::EncodePNG("otpauth://totp/Ferrovane-Client:site.test?secret=ABC", qr::Level::M, 200);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(png->data() + at);
    return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 200u);
  EXPECT_EQ(be32(20), 200u);
  // Text whose symbol cannot fit the image with whole pixels per module is refused.
  EXPECT_TRUE(qr::EncodePNG(std::string(2000, 'x'), qr::Level::M, 200));
  EXPECT_FALSE(qr::EncodePNG(std::string(2000, 'x'), qr::Level::M, 100));
}

TEST(Blocking, RunsOffTheCallersThreadAndResumesOnIt) {
  RunAsync([](asio::any_io_executor) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    const int got = co_await RunBlocking([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(got, 42);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool threw = false;
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
}

asio::awaitable<void> lockInTurns(AsyncMutex& mutex, std::vector<int>& order, int id) {
  for (int round = 0; round < 16; ++round) {
    auto guard = co_await mutex.Lock();
    order.push_back(id);
    // Hold the lock across a suspension so the other task queues behind it.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST(AsyncMutex, WaitersTakeTurnsAndLeaveTheirExecutorsIntact) {
  // The tasks' tracked executors are the context's only work: a lock that releases a copy of one
  // once too often ends the run before every turn is in; one that keeps a copy never ends it.
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  {
    auto ex = asio::prefer(ioc.get_executor(), asio::execution::outstanding_work.tracked);
    asio::co_spawn(ex, lockInTurns(mutex, order, 1), asio::detached);
    asio::co_spawn(ex, lockInTurns(mutex, order, 2), asio::detached);
  }
  ioc.run_for(std::chrono::seconds(10));
  std::vector<int> turns;
  for (int round = 0; round < 16; ++round) turns.insert(turns.end(), {1, 2});
  EXPECT_EQ(order, turns);
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
}  // namespace quelt::platform
