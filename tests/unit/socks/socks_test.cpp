/*
 * Checks the SOCKS5 messages as bytes and the client handshake that Dial builds from them. The
 * message tests parse fixed byte arrays and compare fields, rewritten bytes and error texts. The
 * dial tests put Dial on one end of a pipe and a scripted server on the other. The two sides take
 * turns: greeting, method choice, CONNECT request, reply; whatever follows the reply belongs to
 * the caller of Dial. The server has to be spawned before Dial is awaited, because Dial waits for
 * its answers.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "platform/net/pipe.h"
#include "socks/v5/dial.h"
#include "socks/v5/messages.h"
#include "support/run_async.h"
#include "support/spawned.h"

namespace quelt::socks::v5 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::net::Stream;
// Errors come back as the first tuple element instead of being thrown, so the scripted server can
// still return what it has seen when the client hangs up.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Request and reply share one layout, so each byte array is read as both. Only the second byte
// differs in meaning: command in a request, status in a reply.
TEST(SocksMessages, RequestsAndRepliesReadAndWriteTheirWireForm) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint8_t type;
    std::uint16_t port;
    const char* host;  // empty: Host() fails
  };
  // Ports are sent high byte first: 0x1f, 0x90 is 31 * 256 + 144 = 8080, and 21, 56 is 21 * 256 +
  // 56 = 5432. A name is preceded by its length, 11 for db.internal.
  const Case cases[] = {
      {"ipv4", {5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}, 1, 8080, "10.0.0.7"},
      {"name",
       {5, 1, 0, 3, 11, 'd', 'b', '.', 'i', 'n', 't', 'e', 'r', 'n', 'a', 'l', 21, 56},
       3,
       5432,
       "db.internal"},
      {"ipv6",
       {5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
       4,
       80,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect req;
    ASSERT_TRUE(req.Read(c.wire));
    EXPECT_EQ(req.addressType, c.type);
    EXPECT_EQ(req.Port(), c.port);
    EXPECT_EQ(req.Network(), "tcp");
    EXPECT_EQ(req.Bytes(), c.wire);
    auto host = req.Host();
    // A failed Host() is mapped to the empty string to match the table, and the error text is then
    // checked separately.
    EXPECT_EQ(host ? *host : "", std::string(c.host));
    if (!*c.host) {
      EXPECT_EQ(host.error().text(), "invalid address type value");
    }
    ConnectResp resp;
    ASSERT_TRUE(resp.Read(c.wire));
    EXPECT_EQ(resp.Bytes(), c.wire);
    EXPECT_FALSE(resp.IsConnectOK());  // the request's command 1 is the reply's failure status
  }
  Connect named;
  ASSERT_TRUE(named.Read(cases[1].wire));
  EXPECT_EQ(named.Domain(), "db.internal");
  // A request holds either a name or an address; the one not sent stays empty.
  EXPECT_TRUE(named.IP().empty());
}

TEST(SocksMessages, MalformedInputIsRefusedWithoutReadingPastIt) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  // Nine bytes fall under the general minimum, while ten pass it and reach the checks by address
  // type. An IPv6 reply needs 4 + 16 + 2 = 22 bytes, so 12 are cut short. The five-letter name
  // fits its ten bytes, but the two port bytes after it do not.
  const Case replies[] = {
      {"none", {}, "invalid argument data"},
      {"short",
       {5, 0, 0, 1, 1, 2, 3, 4, 0},
       "[connectresp] buffer does not included minimum information to be valid"},
      {"type", {5, 0, 0, 2, 1, 2, 3, 4, 0, 80}, "invalid address type value"},
      {"name longer than data",
       {5, 0, 0, 3, 200, 'a', 'b', 'c', 'd', 'e'},
       "size value for domain name exceeds buffer"},
      {"ipv6 in 12 bytes",
       {5, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8},
       "[connectresp] address or port cut short"},
      {"name without port",
       {5, 0, 0, 3, 5, 'a', 'b', 'c', 'd', 'e'},
       "[connectresp] address or port cut short"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    ConnectResp resp;
    auto r = resp.Read(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  Connect req;
  EXPECT_EQ(req.Read(Bytes{5, 1, 0}).error().text(),
            "[connect] buffer does not included minimum information to be valid");

  // The second byte counts the methods that follow. Ten are refused although all ten bytes are
  // present, so the count itself is limited; nine pass below. Three bytes with a count of zero get
  // past the length check that two bytes fail.
  const Case hellos[] = {
      {"none", {}, "invalid argument"},
      {"short", {5, 1}, "[hello] buffer does not included minimum information to be valid"},
      {"ten methods",
       {5, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid auth len (nauth) value cannot exceed 10"},
      {"zero methods", {5, 0, 0}, "invalid number of authentication methods (zero)"},
  };
  for (const auto& c : hellos) {
    SCOPED_TRACE(c.name);
    Hello hello;
    auto r = hello.Read(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  Hello nine;
  ASSERT_TRUE(nine.Read(Bytes{5, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(nine.Valid());
  EXPECT_EQ(nine.methods.size(), 9u);
  HelloResp choice;
  EXPECT_EQ(choice.Read(Bytes{5}).error().text(),
            "[helloresp] buffer does not included minimum information to be valid");
}

TEST(SocksMessages, WriteNeedsAWriter) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A default-constructed Stream counts as no writer, and the call reports that as an error
    // value.
    HelloResp choice{5, 0};
    auto none = co_await choice.Write(Stream());
    EXPECT_EQ(none.error().text(), "invalid writer");
    platform::net::Pipe p(ex);
    EXPECT_TRUE(co_await choice.Write(p.first));
    Bytes got(2);
    co_await asio::async_read(p.second, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, (Bytes{5, 0}));
  });
}

// A scripted SOCKS5 server on the far end of a pipe: checks what the client sends and answers
// with the given bytes.
asio::awaitable<Bytes> serve(Stream s, Bytes choice, std::size_t requestLen, Bytes reply) {
  // The stream and the byte arrays are parameters by value because the coroutine runs on after the
  // statement that spawns it. The greeting is three bytes: version, one method, and that method.
  Bytes seen(3);
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(seen), tuple);
  if (e1) co_return seen;
  co_await asio::async_write(s, asio::buffer(choice), tuple);
  // After any choice but method 0 the client is expected to give up, so waiting for a request here
  // would be pointless.
  if (choice.size() < 2 || choice[1] != 0) co_return seen;
  Bytes request(requestLen);
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(request), tuple);
  // Only the n2 bytes that arrived are appended; a request cut short is not padded with zeros.
  seen.insert(seen.end(), request.begin(), request.begin() + static_cast<std::ptrdiff_t>(n2));
  if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), tuple);
  co_return seen;
}

// Answers the CONNECT with half an IPv6 reply, then ends the stream.
asio::awaitable<void> serveCutShort(Stream s) {
  Bytes choice{5, 0}, halfReply{5, 0, 0, 4, 1, 2};
  // 10 is the length of a CONNECT request for an IPv4 address: four header bytes, four address
  // bytes, two port bytes.
  co_await serve(s, choice, 10, halfReply);
  // Closing makes the absent reply bytes an end of stream, which Dial can notice before its time
  // limit.
  s.close();
}

TEST(SocksDial, SendsGreetingAndConnectAndLeavesWhatFollowsTheReply) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      std::string destination;
      Bytes request;
    };
    // 255 is the longest name a one-byte length can describe; the request is then 5 + 255 + 2 =
    // 262 bytes.
    std::string longest(255, 'n');
    Bytes longRequest{5, 1, 0, 3, 255};
    longRequest.insert(longRequest.end(), longest.begin(), longest.end());
    longRequest.insert(longRequest.end(), {0, 22});
    std::string none(kNoDestination);
    // An empty destination is sent as the name kNoDestination. Length and bytes are taken from the
    // constant, so the test follows it if it changes.
    Bytes noneRequest{5, 1, 0, 3, static_cast<std::uint8_t>(none.size())};
    noneRequest.insert(noneRequest.end(), none.begin(), none.end());
    noneRequest.insert(noneRequest.end(), {0, 22});
    // The text of the destination decides the address type: dotted IPv4 gives 1, IPv6 gives 4,
    // anything else is sent as a name with type 3. The bytes 0, 22 are the port.
    const Case cases[] = {
        {"10.0.0.7", {5, 1, 0, 1, 10, 0, 0, 7, 0, 22}},
        {"2001:db8::1",
         {5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}},
        {longest, longRequest},
        {"", noneRequest},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.destination);
      platform::net::Pipe p(ex);
      // The reply names a bound address by name, and a banner follows in the same write.
      Bytes reply{5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0x10, 0x00, 'S', 'S', 'H', '-'};
      Bytes choice{5, 0};
      // The server reads exactly as many bytes as the expected request has, so both sides stay in
      // step.
      auto server = quelt::testing::Spawn(ex, serve(p.second, choice, c.request.size(), reply));
      auto dialed = co_await Dial(p.first, c.destination, 22, 2s);
      EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error().text());
      // The fallback of three zero bytes keeps the slices below in range when the server yields
      // nothing.
      Bytes seen = (co_await quelt::testing::Collect(server)).value_or(Bytes(3));
      EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 3), (Bytes{5, 1, 0}));
      EXPECT_EQ(Bytes(seen.begin() + 3, seen.end()), c.request);
      std::string banner(4, '\0');
      // Dial must stop at the last byte of the reply. Had it read ahead, these four banner bytes
      // would be lost to the caller and this read would not complete.
      co_await asio::async_read(p.first, asio::buffer(banner), asio::use_awaitable);
      EXPECT_EQ(banner, "SSH-");
    }
  });
}

TEST(SocksDial, RefusalsAndBadRepliesFail) {
  quelt::testing::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      Bytes choice;
      Bytes reply;
      const char* error;
    };
    // The first three cases end at the method choice, so their reply is empty. The others accept
    // method 0 and fail on the reply, by its status, its address type or its length of seven
    // bytes.
    const Case cases[] = {
        {"asks for a password", {5, 2}, {}, "incompatible hello response from server"},
        {"no acceptable method", {5, 0xff}, {}, "incompatible hello response from server"},
        {"version 4", {4, 0}, {}, "incompatible hello response from server"},
        {"refused", {5, 0}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "CONNECT failure"},
        {"bad address type", {5, 0}, {5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, "invalid address type value"},
        {"empty bound name",
         {5, 0},
         {5, 0, 0, 3, 0, 0, 0},
         "[connectresp] buffer does not included minimum information to be valid"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      platform::net::Pipe p(ex);
      // The server's result is not needed here, only the answers it gives, so it runs detached.
      asio::co_spawn(ex, serve(p.second, c.choice, 10, c.reply), asio::detached);
      auto dialed = co_await Dial(p.first, "10.0.0.7", 22, 2s);
      EXPECT_FALSE(dialed);
      if (dialed) continue;
      EXPECT_EQ(dialed.error().text(), c.error);
    }
    {
      // A reply cut short by the end of the stream, and a server that never answers.
      platform::net::Pipe p(ex);
      asio::co_spawn(ex, serveCutShort(p.second), asio::detached);
      EXPECT_FALSE(co_await Dial(p.first, "10.0.0.7", 22, 2s));
      // Nobody reads or writes the far end, so only the 100ms limit can end this call. The upper
      // bound of 2s leaves room for a slow machine.
      platform::net::Pipe silent(ex);
      auto started = std::chrono::steady_clock::now();
      auto dialed = co_await Dial(silent.first, "10.0.0.7", 22, 100ms);
      EXPECT_FALSE(dialed);
      if (dialed) co_return;
      EXPECT_EQ(dialed.error().text(), "i/o timeout");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    platform::net::Pipe p(ex);
    // No server is running here, so the length error has to come without waiting for an answer;
    // otherwise the result would be a timeout.
    auto tooLong = co_await Dial(p.first, std::string(256, 'n'), 22, 2s);
    EXPECT_EQ(tooLong.error().text(), "destination name longer than 255 bytes");
  });
}

}  // namespace
}  // namespace quelt::socks::v5
