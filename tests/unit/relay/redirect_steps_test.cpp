/*
 * Runs the steps that redirect a request or change its headers, and checks what the client or the
 * next step then sees. Most cases put the step into a ChainHost, often with Echo behind it: a
 * redirect answers before Echo is reached, while a step that passes the request on has its changes
 * shown in Echo's body. Fetch opens a new connection for each request; cases about the life of a
 * connection use ConnectPipe instead. The parsing of redirect targets and the missing session are
 * tested by direct calls.
 */
#include <gtest/gtest.h>

#include "quelt/modules/relay/forwarder.h"
#include "quelt/modules/relay/host_rewrite.h"
#include "quelt/modules/relay/secure_redirect.h"
#include "quelt/modules/relay/url_redirect.h"
#include "relay_test_support.h"
#include "support/run_async.h"

namespace quelt::relay {
namespace {

using namespace testing;
using quelt::testing::RunAsync;

// Answers with the request's forwarding headers and Host, so the tests see what a step changed.
std::shared_ptr<Step> Echo() {
  return std::make_shared<Step>(
      "echo", [](std::shared_ptr<Session>, WriterPtr w, RequestPtr r) -> awaitable<Served> {
        // A header that is absent prints as nothing after its "=", which is how the expected texts
        // show that a step left it unset.
        std::string text = "proto=" + std::string(r->header["X-Forwarded-Proto"]) +
                           " for=" + std::string(r->header["X-Forwarded-For"]) +
                           " fhost=" + std::string(r->header["X-Forwarded-Host"]) +
                           " host=" + r->host;
        co_await w->Write(text);
        co_return Served{ResponseSent, w, r};
      });
}

// Without X-Forwarded-Proto a request counts as plain and gets a 301 to the same host, path and
// query. The value is compared without regard to case, so "HTTPS" lets the request through to
// Echo.
TEST(SecureRedirect, RedirectsPlainRequestsToHttps) {
  auto host = HostWith({std::make_shared<SecureRedirect>(), Echo()});
  struct Case {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {Get("/a/b?x=1"), 301, "https://example.org/a/b?x=1"},
      {Get("/a/b", "X-Forwarded-Proto: http\r\n"), 301, "https://example.org/a/b"},
      // The path goes out as it came in: escapes are kept, so no CR or LF can be smuggled in.
      {Get("/a%20b/%0d%0aSet-Cookie:x"), 301, "https://example.org/a%20b/%0d%0aSet-Cookie:x"},
      {Get("/a/b", "X-Forwarded-Proto: HTTPS\r\n"), 200, ""},
  };
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    for (const auto& c : cases) {
      auto res = co_await Fetch(host, c.request);
      EXPECT_EQ(res.result_int(), c.status) << c.request;
      // Beast gives an empty string for a field that is not there, so the row with status 200 also
      // checks that no Location was sent.
      EXPECT_EQ(res[beast::http::field::location], c.location);
      if (c.status == 301) {
        EXPECT_EQ(res[beast::http::field::connection], "close");
        EXPECT_EQ(res[beast::http::field::server], "Ferrovane");
        EXPECT_EQ(res[beast::http::field::content_type], "text/html; charset=utf-8");
        // Had the escaped %0d%0a been decoded into the Location, the rest of the path would show
        // up as a header of its own.
        EXPECT_EQ(res.count("Set-Cookie"), 0u);
      }
    }
  });
}

TEST(SecureRedirect, ClosesTheConnectionAfterTheRedirect) {
  auto host = HostWith({std::make_shared<SecureRedirect>()});
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto client = ConnectPipe(ex, ChainServer(host));
    co_await Send(client, Get("/x"));
    // HTTP/1.1 keeps connections open by default and the request does not ask for a close, so this
    // read finishes only through the redirect's own close.
    auto rest = co_await ReadToEnd(client);  // ends only when the server closes
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << rest;
  });
}

TEST(URLRedirect, KeepsSchemeAndHostOfTheTarget) {
  struct Case {
    std::string url;
    std::string destination;  // empty: no step
  } cases[] = {
      {"https://other.example/ignored?q=1", "https://other.example"},
      {"HTTP://other.example:8080/x#f", "http://other.example:8080"},
      {"ftp://other.example/", ""},
      {"other.example/path", ""},
      {"https:///no-host", ""},
      {"http://bad host/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto step = NewURLRedirect(c.url);
    // A null step is read as "", so accepted and refused targets share one check.
    EXPECT_EQ(step ? step->Destination() : "", c.destination) << c.url;
  }
}

TEST(URLRedirect, SendsThePathWithoutTheQuery) {
  auto host = HostWith({NewURLRedirect("https://other.example/ignored?q=1")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(host, Get("/p?z=2"));
    EXPECT_EQ(res.result_int(), 302);
    // The location is the target's origin plus the request's path: "/ignored?q=1" of the target
    // and "?z=2" of the request are both left out.
    EXPECT_EQ(res[beast::http::field::location], "https://other.example/p");
    EXPECT_NE(res.body().find("<a href=\"https://other.example/p\">Found</a>"), std::string::npos);
  });
}

TEST(Forwarder, FirstRequestOfAConnectionSetsTheHeadersForTheRest) {
  auto host = HostWith({std::make_shared<Forwarder>(), Echo()});
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    // One connection, so one session: the second request carries no headers of its own.
    auto client = ConnectPipe(ex, ChainServer(host));
    // Shared by both reads, because bytes read beyond the end of the first response stay in it for
    // the second.
    beast::flat_buffer buf;
    co_await Send(client,
                  Get("/1", "X-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.9\r\n"));
    auto first = co_await ReadResponse(client, buf);
    EXPECT_EQ(first.body(), "proto=https for=203.0.113.9 fhost= host=example.org");
    // This request says http and names no client address, yet the values the session kept from the
    // first one win: https and 203.0.113.9.
    co_await Send(client, Get("/2", "X-Forwarded-Proto: http\r\n"));
    auto second = co_await ReadResponse(client, buf);
    EXPECT_EQ(second.body(), "proto=https for=203.0.113.9 fhost= host=example.org");
    client.close();

    // A fresh client address without the headers: plain HTTP, nothing forwarded.
    auto fresh = HostWith({std::make_shared<Forwarder>(), Echo()});
    // The new ChainHost has an empty session map, so nothing kept for the first connection can
    // carry over.
    auto other = co_await Fetch(fresh, Get("/"));
    EXPECT_EQ(other.body(), "proto=http for= fhost= host=example.org");
  });
}

TEST(Forwarder, WithoutSessionReportsAnError) {
  RunAsync([](asio::any_io_executor) -> awaitable<void> {
    Forwarder f;
    auto req = std::make_shared<platform::http::Request>();
    auto out = co_await f.Serve(nullptr, nullptr, req);
    EXPECT_EQ(out.response, ResponseError);
    // The same request object must come back, since a chain goes on to the next step after
    // ResponseError.
    EXPECT_EQ(out.request, req);
  });
}

TEST(HostRewrite, ReplacesHostAndKeepsTheDomain) {
  auto host = HostWith({std::make_shared<HostRewrite>("example.org", "localhost:8080"), Echo()});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(host, Get("/"));
    // The new Host takes the place of the old one, which moves to X-Forwarded-Host. The first two
    // values stay empty as no Forwarder runs in front.
    EXPECT_EQ(res.body(), "proto= for= fhost=example.org host=localhost:8080");
  });
}

}  // namespace
}  // namespace quelt::relay
