/*
 * Checks the management API end to end: requests travel as raw HTTP/1.1 text through a tunnel flow
 * to the resolver, and replies are compared byte for byte apart from the date. Most tests build an
 * ApiRig inside RunAsync, open a flow and call Exchange; two also hand a connection straight to
 * Resolve to see its result. Besides the replies, they cover refused flow ids, parallel flows,
 * stalled clients and shutdown. The configuration and the trace log are shared process state,
 * which the fixture resets around each test.
 */
#include "quelt/modules/api/api_resolver.h"

#include <gtest/gtest.h>

#include "api_rig.h"
#include "hubs/api_records.h"
#include "platform/identity.h"
#include "quelt/configuration.h"
#include "quelt/modules/trace/trace.h"
#include "support/file_util.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "tunnel/conn.h"

namespace quelt::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quelt::testing::RunAsync;

// The star stands where ReadResponse replaces the date. The length of 40 counts the 39 characters
// of JSON and the closing newline.
constexpr std::string_view kPingReply =
    "HTTP/1.1 200 OK\r\n"
    "Content: application/json\r\n"
    "Close: true\r\n"
    "Content-Length: 40\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Date: *\r\n"
    "\r\n"
    "{\"status\":true,\"message\":\"\",\"error\":\"\"}\n";

// Content-Length is sent only with a body, so a request without one ends at the blank line.
std::string request(std::string_view method, std::string_view path, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: client\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The configuration is reset before a test as well as after it, so neither an earlier test's rules
// nor this one's can leak into an exact reply comparison.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { resetConfiguration(); }
  void TearDown() override {
    resetConfiguration();
    trace::Reset();
  }
};

TEST_F(ApiTest, PingAnswersEveryMethodOnOneKeptAliveFlow) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    auto flow = rig.open();
    // The same flow carries all four requests, so the server must keep it open despite the "Close:
    // true" header, and must consume the two body bytes "{}" or they would run into the next
    // request line. Lower-case "get" is answered too.
    for (auto method : {"GET", "POST", "get", "DELETE"}) {
      auto got = co_await Exchange(flow, request(method, "/api/client/v1.0/ping", "{}"));
      EXPECT_EQ(got, kPingReply) << method;
    }
  });
}

TEST_F(ApiTest, InfoReportsRecordedAndRuntimeVersions) {
  {
    auto& cfg = configuration();
    cfg.Version = "1.2.3";
    cfg.IsUpdated = true;
    // The two versions differ on purpose: the reply must take "version" from the configuration
    // (1.2.3) and "runtimeVersion" from the update record (1.4.0).
    cfg.Update = ClientUpdate{.Enable = true, .Version = "1.4.0", .Path = "x", .LastUpdate = {}};
  }
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    auto got = co_await Exchange(rig.open(), request("POST", "/api/client/v1.0/info"));
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\n"
              "Content: application/json\r\n"
              "Close: true\r\n"
              "Content-Length: 87\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Date: *\r\n"
              "\r\n"
              "{\"status\":true,\"error\":\"\",\"version\":\"1.2.3\",\"runtimeVersion\":\"1.4.0\","
              "\"isUpdated\":true}\n");
  });
}

TEST_F(ApiTest, ConfigAnswersGetWithTheHeldRulesAndOtherMethods405) {
  configuration().Version = "1.2.3";
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    auto flow = rig.open();
    // The system and architecture names vary with the build, so the expected length is computed
    // from this body instead of being written out. With no rules the three lists must appear as []
    // and not as null or be left out.
    std::string empty = "{\"version\":\"1.2.3\",\"os\":\"" + std::string(platform::OS) +
                        "\",\"arch\":\"" + std::string(platform::Arch) +
                        "\",\"https\":[],\"ports\":[],\"portmaps\":[]}\n";
    std::string want =
        "HTTP/1.1 200 OK\r\n"
        "Content: application/json\r\n"
        "Close: true\r\n"
        "Content-Length: " +
        std::to_string(empty.size()) +
        "\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Date: *\r\n\r\n" +
        empty;
    auto got = co_await Exchange(flow, request("GET", "/api/client/v1.0/config"));
    EXPECT_EQ(got, want);

    // The refusals come on the flow that already served the GET, and that flow is used again
    // further down, so a 405 must not end the connection.
    for (auto method : {"PUT", "POST"}) {
      auto got = co_await Exchange(flow, request(method, "/api/client/v1.0/config"));
      EXPECT_EQ(got, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nDate: *\r\n\r\n")
          << method;
    }

    // Every stored key goes out, secrets included, with <, > and & escaped.
    {
      // The lock ends with this block, before the next co_await: a coroutine may resume on another
      // thread, while a mutex has to be released by the thread that took it.
      std::lock_guard lock(configurationMutex());
      auto rule = std::make_shared<hubs::HttpService>();
      rule->Domain = "a.example";
      rule->OTP = "SECRET";
      rule->Password = "<&>";
      configuration().Https.push_back(rule);
      auto port = std::make_shared<hubs::PortService>();
      port->Port = 4000;
      port->Destination = "127.0.0.1";
      port->DstPort = 22;
      configuration().Ports.push_back(port);
      auto map = std::make_shared<hubs::PortMap>();
      map->ListenPort = 8080;
      map->Transport = "tcp";
      configuration().PortMaps.push_back(map);
    }
    // The rules were added after the rig was built and after a first reply, so this also shows
    // that the configuration is read per request. The lower-case method counts as GET here as
    // well.
    auto reply = co_await Exchange(flow, request("get", "/api/client/v1.0/config"));
    // The 4 skips the blank line's "\r\n\r\n", leaving just the JSON.
    auto body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(body.find("\"https\":[{\"domain\":\"a.example\","), std::string::npos) << body;
    EXPECT_NE(body.find("\"otp\":\"SECRET\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"\\u003c\\u0026\\u003e\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"ports\":[{\"port\":4000,"), std::string::npos) << body;
    EXPECT_NE(body.find("\"portmaps\":[{"), std::string::npos) << body;
    // The searches above look at fragments only; parsing shows that the body as a whole is
    // well-formed JSON.
    auto parsed = vadrel::encoding::json::Parse(body);
    EXPECT_TRUE(parsed) << body;
  });
}

TEST_F(ApiTest, UnknownPathsAnswer400Unimplemented) {
  quelt::testing::TempDir dir;
  // The log file is created beside the given configuration path, which is why trace.log is read
  // from the same folder at the end. The folder is declared outside the coroutine so that it still
  // exists then.
  ASSERT_TRUE(trace::Init(dir / "config.json", trace::Warning));
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    auto flow = rig.open();
    // The first four are near misses of the ping path: a trailing slash, a doubled slash, a dot
    // segment and an extra segment. They must fail, so paths are matched as sent, without being
    // normalised.
    for (auto path :
         {"/api/client/v1.0/ping/", "/api/client/v1.0//ping", "/api/client/v1.0/./ping",
          "/api/client/v1.0/ping/x", "/", "/api/client/v1.0/health/", "/api/client/v1.0/traffic"}) {
      auto got = co_await Exchange(flow, request("GET", path));
      EXPECT_EQ(got,
                "HTTP/1.1 400 Bad Request\r\n"
                "Content-Length: 13\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Date: *\r\n"
                "\r\n"
                "unimplemented")
          << path;
    }
  });
  EXPECT_NE(quelt::testing::ReadAll(dir / "trace.log")
                .find("[WARN] received request for invalid resource '/api/client/v1.0/ping/'\n"),
            std::string::npos);
}

TEST_F(ApiTest, AFlowWithAnotherIdIsClosed) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    // Through the pool: the server's side of the flow ends.
    EXPECT_TRUE(co_await EndsWithin(rig.open(rig.api->Flow().ID() + 1), 2s));

    // Directly: the flow is closed and the error says why.
    Pipe dataConn(ex);
    // The check relies on 42 differing from the id that the resolver's own Flow() reports.
    auto conn = tunnel::NewConn(dataConn.first, 42, false);
    auto resolved = co_await rig.api->Resolve(42, conn);
    EXPECT_FALSE(resolved);
    if (!resolved) {
      EXPECT_EQ(resolved.error().text(), "invalid traffic flow passed to this resolver");
    }
    // Nothing in the test closes the connection, so Resolve has to do it when it refuses a flow.
    EXPECT_TRUE(conn->IsClosed());
  });
}

TEST_F(ApiTest, TwoFlowsAreServedAtTheSameTime) {
  RunAsync(
      [](asio::any_io_executor ex) -> awaitable<void> {
        ApiRig rig(ex);
        auto first = rig.open();
        auto second = rig.open();
        // The first request's head stays incomplete while the second flow is answered.
        co_await Send(first, "GET /api/client/v1.0/ping HTTP/1.1\r\n");
        // A server that handled flows one after another would still be waiting for the first head
        // here, and this reply would not come.
        auto secondReply = co_await Exchange(second, request("GET", "/api/client/v1.0/ping"));
        EXPECT_EQ(secondReply, kPingReply);
        // These bytes complete the head begun above: the request line was already sent, and the
        // Host line and blank line end it.
        auto firstReply = co_await Exchange(first, "Host: client\r\n\r\n");
        EXPECT_EQ(firstReply, kPingReply);
      },
      4);
}

TEST_F(ApiTest, StalledConnectionsAreClosed) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // The short stall timeout replaces the rig's default so that both closings fall well inside
    // the 2 s limits below.
    ApiRig rig(ex, 200ms);
    // A body that never ends: the reply goes out, then the connection ends.
    auto flow = rig.open();
    // The head promises 100 body bytes but only 10 follow. Ping replies without waiting for the
    // other 90, and the stall timeout then ends the connection.
    auto reply = co_await Exchange(flow,
                                   "POST /api/client/v1.0/ping HTTP/1.1\r\nHost: client\r\n"
                                   "Content-Length: 100\r\n\r\n0123456789");
    EXPECT_EQ(reply, kPingReply);
    EXPECT_TRUE(co_await EndsWithin(flow, 2s));
    // A flow that never sends a request.
    EXPECT_TRUE(co_await EndsWithin(rig.open(), 2s));
  });
}

TEST_F(ApiTest, AClosedResolverClosesNewFlows) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    ApiRig rig(ex);
    // The rig's destructor calls Close again, so closing twice has to be harmless.
    rig.api->Close();
    EXPECT_TRUE(co_await EndsWithin(rig.open(), 2s));
  });
}

TEST_F(ApiTest, DroppingTheResolverStopsItsServer) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    // Built without ApiRig, which keeps its own shared_ptr to the resolver; here the test holds
    // the only one it knows of and can drop it.
    auto api = NewAPIResolver(ex, std::make_shared<FakeTunManager>());
    std::weak_ptr<APIResolver> weak = api;
    Pipe raw(ex);
    auto id = api->Flow().ID();
    auto conn = tunnel::NewConn(raw.first, id, true);
    auto resolved = co_await api->Resolve(id, conn);
    EXPECT_TRUE(resolved);
    api.reset();
    // Expiry right after the reset shows that neither the running server nor the open connection
    // keeps a strong reference to the resolver.
    EXPECT_TRUE(weak.expired());
    // The open connection ends, and with it the flow.
    asio::steady_timer tick(ex);
    // The connection closes asynchronously, so the test polls: at most 200 waits of 10 ms, about 2
    // s.
    for (int i = 0; i < 200 && !conn->IsClosed(); ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(conn->IsClosed());
  });
}

}  // namespace
}  // namespace quelt::api
