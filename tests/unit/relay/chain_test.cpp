/*
 * Sends HTTP requests through handler chains and compares the answer the client gets with the
 * lines the run leaves in trace.log. The chain cases build a ChainHost, add scripted steps and
 * call Fetch inside RunAsync. Where the log is checked, a TraceLog must exist before the request
 * is made, since its constructor starts the log and its destructor resets it. The response texts
 * and the session's values are checked directly, without a server.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quelt/modules/relay/response_writer.h"
#include "relay_test_support.h"
#include "support/run_async.h"

namespace quelt::relay {
namespace {

using namespace testing;
using quelt::testing::RunAsync;

TEST(ServeResponse, Texts) {
  EXPECT_EQ(String(ResponseFailure), "failure");
  EXPECT_EQ(String(ResponseError), "error");
  EXPECT_EQ(String(ResponseSent), "sent");
  EXPECT_EQ(String(ResponseContinue), "continue");
  EXPECT_EQ(String(ResponseUpdated), "updated");
  // A number with no enumerator must still give a text; the "unknown result" case below relies on
  // the same fallback for 42.
  EXPECT_EQ(String(static_cast<ServeResponse>(9)), "unknown response return value");
}

TEST(Session, ValuesAndTexts) {
  Session s(1, "tcp:a:80", "1.2.3.4:5");
  EXPECT_FALSE(s.GetValue("x").has_value());
  s.SetValue("n", 5);
  // The explicit std::string fixes the stored type; a bare literal would be a pointer to
  // characters instead.
  s.SetValue("t", std::string("text"));
  EXPECT_EQ(std::any_cast<int>(s.GetValue("n")), 5);
  EXPECT_EQ(s.GetString("n"), "");  // not text
  EXPECT_EQ(s.GetString("t"), "text");
  EXPECT_EQ(s.GetString("missing"), "");
}

// Each case: the steps, the answer the client gets and the log lines the run leaves.
TEST(Chain, OutcomesOfStepResults) {
  auto throwing = std::make_shared<Step>(
      "boom", [](std::shared_ptr<Session>, WriterPtr, RequestPtr) -> awaitable<Served> {
        throw std::runtime_error("step blew up");
        // Never reached, but co_return makes the lambda a coroutine: the exception is then raised
        // when the chain awaits the step, not when it calls it.
        co_return Served{};
      });
  auto noWriter = std::make_shared<Step>(
      "lost", [](std::shared_ptr<Session>, WriterPtr, RequestPtr r) -> awaitable<Served> {
        // A null writer is what ends the loop here. The request is still handed back, so the case
        // covers the writer alone.
        co_return Served{ResponseFailure, nullptr, r};
      });
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Handler>> steps;
    int status;
    std::string body;
    // The count is of log lines holding the text, and 0 means it must not appear. ResponseUpdated,
    // for example, is logged as "4:updated" and the chain goes on to the next step, so the client
    // still gets 200 and "x".
    std::vector<std::pair<std::string, std::size_t>> lines;  // text, times
  } cases[] = {
      {"continue only",
       {Returning("pass", ResponseContinue)},
       503,
       "",
       {{"[DEBUG] pipe: [pass] executed in ", 1},
        {"ms and returned 'continue'", 1},
        {"[DEBUG] pipe: [chain] exited loop with no *actual* response sent", 1}}},
      {"empty chain", {}, 503, "", {{"exited loop with no *actual* response sent", 1}}},
      {"error then answer",
       {Returning("bad", ResponseError), Answering("ok", "hello")},
       200,
       "hello",
       {{"[ERROR] pipe: [chain] handler returned an error", 1},
        {"[DEBUG] pipe: [ok] sent response and wrote 5 bytes", 1}}},
      {"updated then answer",
       {Returning("odd", ResponseUpdated), Answering("ok", "x")},
       200,
       "x",
       {{"[ERROR] pipe: [chain] unexpected state 4:updated returned", 1}}},
      {"unknown result",
       {Returning("odd", static_cast<ServeResponse>(42)), Answering("ok", "x")},
       200,
       "x",
       {{"unexpected state 42:unknown response return value returned", 1}}},
      {"failure without writer stops the loop",
       {noWriter, Answering("never", "x")},
       503,
       "",
       {{"[ERROR] pipe: [chain] breaking out of processing-loop, nil writer|reader...", 1},
        {"[never]", 0}}},
      {"answer stops the loop",
       {Answering("first", "1"), Answering("second", "2")},
       200,
       "1",
       {{"[second]", 0}}},
      {"throwing step",
       {throwing},
       500,
       "",
       {{"[ERROR] pipe: [chain] recovered from panic in Chain.Serve(), bytes served 0, error - "
         "step blew up",
         1},
        {"[DEBUG] pipe: [chain] finished", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case starts the counts at zero; it is reset at the end of the iteration,
    // before the next one is opened.
    TraceLog log;
    auto host = std::make_shared<ChainHost>();
    for (auto& s : c.steps) host->chain.Add(s);
    RunAsync([&](asio::any_io_executor) -> awaitable<void> {
      auto res = co_await Fetch(host, Get("/p"));
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(res.body(), c.body);
    });
    // These three lines are due once in each case, even for the empty chain and the step that
    // throws.
    EXPECT_EQ(log.Count("[DEBUG] pipe: [chain] started"), 1u);
    EXPECT_EQ(log.Count("[DEBUG] pipe: [chain] http request dump:"), 1u);
    EXPECT_EQ(log.Count("[DEBUG] pipe: [chain] finished"), 1u);
    for (const auto& [text, times] : c.lines) EXPECT_EQ(log.Count(text), times) << text;
  }
}

TEST(Chain, StepsSeeWhatThePreviousStepReturned) {
  auto host = std::make_shared<ChainHost>();
  auto swapped = std::make_shared<platform::http::Request>();
  swapped->path = "/swapped";
  host->chain.Add(std::make_shared<Step>(
      "swap", [swapped](std::shared_ptr<Session>, WriterPtr w, RequestPtr) -> awaitable<Served> {
        // The request in Served replaces the one the next step gets, so "echo" writes "/swapped"
        // although the client asked for "/original".
        co_return Served{ResponseContinue, w, swapped};
      }));
  host->chain.Add(std::make_shared<Step>(
      "echo", [](std::shared_ptr<Session>, WriterPtr w, RequestPtr r) -> awaitable<Served> {
        co_await w->Write(r->path);
        co_return Served{ResponseSent, w, r};
      }));
  host->chain.Add(nullptr);  // ignored
  EXPECT_EQ(host->chain.Len(), 2u);
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(host, Get("/original"));
    EXPECT_EQ(res.body(), "/swapped");
  });
}

TEST(Chain, RequestDumpHidesCredentials) {
  TraceLog log;
  auto host = std::make_shared<ChainHost>();
  host->chain.Add(Answering("ok", "x"));
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    co_await Fetch(host,
                   Get("/p", "Authorization: Basic c2VjcmV0\r\nCookie: QUELT_SESSION=abc\r\n"));
  });
  auto all = quelt::testing::ReadAll(log.Dir() / "trace.log");
  // Shows first that the dump was written; without it the two absence checks below would also pass
  // on an empty log.
  EXPECT_NE(all.find("GET /p HTTP/1.1"), std::string::npos);
  EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(all.find("abc"), std::string::npos);
}

TEST(Chain, NoDumpBelowDebugLevel) {
  TraceLog log;
  // The constructor of TraceLog has already chosen debug level; this second call on the same
  // folder raises the threshold before any request runs.
  ASSERT_TRUE(trace::Init(log.Dir() / "config.json", trace::Information));
  auto host = std::make_shared<ChainHost>();
  host->chain.Add(Answering("ok", "x"));
  RunAsync([&](asio::any_io_executor) -> awaitable<void> { co_await Fetch(host, Get("/p")); });
  EXPECT_EQ(quelt::testing::ReadAll(log.Dir() / "trace.log"), "");
}

TEST(ResponseWriter, CountsBodyBytesUntilReset) {
  auto host = std::make_shared<ChainHost>();
  // A shared slot lets the step hand its writer out to the test and keeps that writer alive after
  // the request is over.
  auto seen = std::make_shared<WriterPtr>();
  host->chain.Add(std::make_shared<Step>(
      "write", [seen](std::shared_ptr<Session>, WriterPtr w, RequestPtr r) -> awaitable<Served> {
        *seen = w;
        co_await w->Write(std::string(10, 'a'));
        co_await w->Write(std::string(20, 'b'));
        // Only body bytes count: 10 + 20 = 30, with nothing added for the response head.
        EXPECT_EQ(w->NumWritten(), 30);
        co_return Served{ResponseSent, w, r};
      }));
  TraceLog log;
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(host, Get("/p"));
    EXPECT_EQ(res.body().size(), 30u);
  });
  EXPECT_EQ(log.Count("[write] sent response and wrote 30 bytes"), 1u);
  // Stops here if the step never ran, as the next line would dereference a null writer.
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->NumWritten(), 0);  // the chain resets it after the log line
}

}  // namespace
}  // namespace quelt::relay
