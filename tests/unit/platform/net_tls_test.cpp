#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "platform/net/pipe.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_context.h"
#include "platform/net/tls_session.h"
#include "platform/net/tls_stream.h"
#include "platform/tuple_token.h"
#include "support/run_async.h"
#include "support/test_certs.h"

namespace quelt::platform::net {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using quelt::testing::CloseAfter;
using quelt::testing::RunAsync;

const quelt::testing::TestCert& cert() {
  static const auto c = quelt::testing::MakeTestCert();
  return c;
}

TlsContext trustingClient() {
  auto ctx = ClientTlsContext({"http/1.1"});
  ctx->add_certificate_authority(asio::buffer(cert().certPem));
  return ctx;
}

TlsContext server() {
  auto ctx = ServerTlsContext(cert().certPem, cert().keyPem, {"http/1.1"});
  EXPECT_TRUE(ctx) << ctx.error().text();
  return *ctx;
}

awaitable<std::string> echoOnce(Stream s, std::size_t n) {
  std::string buf(n, '\0');
  co_await asio::async_read(s, asio::buffer(buf), use_awaitable);
  co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
  co_return buf;
}

TEST(Tls, OverPipeNegotiatesAlpnAndCarriesData) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe pipe(ex);
    std::optional<Result<Stream>> serverSide;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          serverSide = co_await TlsServer(pipe.second, server());
          if (*serverSide) co_await echoOnce(**serverSide, 5);
        },
        asio::detached);
    auto client = co_await TlsClient(pipe.first, trustingClient(), "localhost");
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    EXPECT_EQ(NegotiatedAlpn(*client), "http/1.1");
    // A server that takes the client's order gets the suite fastest on this processor.
    EXPECT_STREQ(SSL_get_cipher_name(client->tlsHandle()),
                 CpuHasAES() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
    co_await asio::async_write(*client, asio::buffer("hello", 5), use_awaitable);
    char back[5];
    co_await asio::async_read(*client, asio::buffer(back), use_awaitable);
    EXPECT_EQ(std::string(back, 5), "hello");
    EXPECT_NE(client->tlsHandle(), nullptr);
  });
}

TEST(Tls, OverTcpVerifiesTheName) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            auto sock = co_await acceptor.async_accept(use_awaitable);
            auto s = co_await TlsServer(std::move(sock), server());
            if (s) co_await echoOnce(*s, 3);
          }
        },
        asio::detached);

    auto sock = co_await DialSocket("127.0.0.1", port);
    if (!sock) {
      ADD_FAILURE() << sock.error().text();
      co_return;
    }
    auto good = co_await TlsClient(std::move(*sock), trustingClient(), "localhost");
    if (!good) {
      ADD_FAILURE() << good.error().text();
      co_return;
    }
    EXPECT_EQ(good->remoteAddress(), "127.0.0.1:" + std::to_string(port));
    co_await asio::async_write(*good, asio::buffer("abc", 3), use_awaitable);
    char back[3];
    co_await asio::async_read(*good, asio::buffer(back), use_awaitable);
    EXPECT_EQ(std::string(back, 3), "abc");

    auto plain = co_await Dial("127.0.0.1", port);
    if (!plain) co_return;
    auto wrong = co_await TlsClient(*plain, trustingClient(), "other.example");
    EXPECT_FALSE(wrong);
    if (wrong) co_return;
    EXPECT_NE(wrong.error().text().find("tls: handshake: "), std::string::npos)
        << wrong.error().text();
  });
}

awaitable<void> echoUntilEnd(Stream s, ErrorCode* end) {
  std::vector<char> buf(100'000);  // reads see several records at once
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (n > 0) co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
    if (ec) {
      *end = ec;
      break;
    }
  }
  s.close();
}

// Accepts one connection and echoes over TLS until it ends.
awaitable<void> tlsEchoServer(tcp::acceptor& acceptor, ErrorCode* end) {
  auto sock = co_await acceptor.async_accept(use_awaitable);
  auto s = co_await TlsServer(std::move(sock), server());
  if (s) co_await echoUntilEnd(*s, end);
}

awaitable<void> writeAll(Stream s, const std::string* data) {
  co_await asio::async_write(s, asio::buffer(*data), use_awaitable);  // more than one write takes
}

// Megabytes both ways with writes larger than a record and larger than one write takes; the end
// after a close_notify reads as a clean end, a peer that goes without one as a cut stream.
TEST(Tls, BulkBothWaysAndACutStream) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    ErrorCode serverEnd;
    asio::co_spawn(ex, tlsEchoServer(acceptor, &serverEnd), asio::detached);
    auto sock = co_await DialSocket("127.0.0.1", port);
    if (!sock) {
      ADD_FAILURE() << sock.error().text();
      co_return;
    }
    auto client = co_await TlsClient(std::move(*sock), trustingClient(), "localhost");
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    std::string data(3'000'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    asio::co_spawn(ex, writeAll(*client, &data), asio::detached);
    std::string back(data.size(), '\0');
    co_await asio::async_read(*client, asio::buffer(back), use_awaitable);
    EXPECT_TRUE(back == data) << "echo differs";
    // A trickle after the bulk (the read buffers shrink), then bulk again (they grow back).
    for (std::size_t i = 1; i <= 20; ++i) {
      std::string small(i * 37, static_cast<char>('a' + i));
      co_await asio::async_write(*client, asio::buffer(small), use_awaitable);
      std::string echoed(small.size(), '\0');
      co_await asio::async_read(*client, asio::buffer(echoed), use_awaitable);
      EXPECT_EQ(echoed, small);
    }
    data.resize(1'000'000);
    asio::co_spawn(ex, writeAll(*client, &data), asio::detached);
    back.assign(data.size(), '\0');
    co_await asio::async_read(*client, asio::buffer(back), use_awaitable);
    EXPECT_TRUE(back == data) << "second echo differs";

    auto [sec, sn] = co_await client->async_shutdown(tuple);
    EXPECT_FALSE(sec) << sec.message();
    char one;
    auto [ec, n] = co_await client->async_read_some(asio::buffer(&one, 1), tuple);
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(serverEnd, asio::error::eof) << serverEnd.message();
  });
}

// Our record layer against OpenSSL's own (an Asio TLS stream) on the other end: each of TLS 1.3's
// suites, both roles, a server with session tickets (our writes follow them) and one without,
// and a peer asking for a record limit (OpenSSL's records both ways). Records of every size
// across gathered buffers, reads smaller than a record, key updates asked for by the peer, and
// close_notify both ways.
struct OwnRecordsCase {
  const char* suite;
  bool ourClient;
  bool tickets;
  bool fragmentLimit = false;
};

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed + i / 7919);
  return s;
}

awaitable<void> expectRead(Stream& s, const std::string& want, std::size_t chunk) {
  std::string got;
  std::vector<char> buf(chunk);
  while (got.size() < want.size()) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(buf.data(), std::min(chunk, want.size() - got.size())), tuple);
    got.append(buf.data(), n);
    if (ec) {
      ADD_FAILURE() << "read: " << ec.message();
      break;
    }
  }
  EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
}

// OpenSSL's end of a handshake, run beside ours; `up` is set once it is over.
void startTheirHandshake(asio::ssl::stream<Stream>& tls,
                         asio::ssl::stream_base::handshake_type role, bool& up) {
  asio::co_spawn(
      tls.get_executor(),
      [&tls, role, &up]() -> awaitable<void> {
        auto [ec] = co_await tls.async_handshake(role, tuple);
        EXPECT_FALSE(ec) << ec.message();
        up = true;
      },
      asio::detached);
}

TEST(Tls, OwnRecordsSpeakWithOpenSSLsRecordLayer) {
  const OwnRecordsCase cases[] = {
      {"TLS_AES_128_GCM_SHA256", true, true},        {"TLS_AES_256_GCM_SHA384", true, true},
      {"TLS_CHACHA20_POLY1305_SHA256", true, true},  {"TLS_AES_128_GCM_SHA256", false, true},
      {"TLS_AES_256_GCM_SHA384", false, false},      {"TLS_CHACHA20_POLY1305_SHA256", false, false},
      {"TLS_AES_128_GCM_SHA256", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + (c.ourClient ? " our client" : " our server") +
                 (c.tickets ? "" : ", no tickets") + (c.fragmentLimit ? ", record limit" : ""));
    RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
      Pipe pipe(ex);
      auto theirCtx = std::make_shared<asio::ssl::context>(
          c.ourClient ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
      TlsContext ourCtx = c.ourClient ? trustingClient() : server();
      SSL_CTX_set_ciphersuites(theirCtx->native_handle(), c.suite);
      if (c.ourClient) {
        theirCtx->use_certificate_chain(asio::buffer(cert().certPem));
        theirCtx->use_private_key(asio::buffer(cert().keyPem), asio::ssl::context::pem);
      } else {
        ourCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        ourCtx->use_certificate_chain(asio::buffer(cert().certPem));
        ourCtx->use_private_key(asio::buffer(cert().keyPem), asio::ssl::context::pem);
        CaptureTrafficSecrets(ourCtx->native_handle());
        if (!c.tickets) SSL_CTX_set_num_tickets(ourCtx->native_handle(), 0);
      }
      if (c.fragmentLimit)
        SSL_CTX_set_tlsext_max_fragment_length(theirCtx->native_handle(),
                                               TLSEXT_max_fragment_length_2048);
      asio::ssl::stream<Stream> theirTls(pipe.second, *theirCtx);
      bool theirsUp = false;
      startTheirHandshake(
          theirTls, c.ourClient ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
          theirsUp);
      auto session = std::make_shared<TlsSession<Stream>>(pipe.first, ourCtx);
      if (c.ourClient) session->expectServerName("localhost");
      auto ec = co_await session->handshake(c.ourClient);
      if (ec) {
        ADD_FAILURE() << "handshake: " << ec.message();
        co_return;
      }
      EXPECT_EQ(session->ownsReads(), !c.fragmentLimit);
      EXPECT_EQ(session->ownsWrites(), !c.fragmentLimit);
      EXPECT_STREQ(SSL_get_cipher_name(session->tlsHandle()), c.suite);
      Stream ours(session);
      while (!theirsUp) co_await asio::post(ex, use_awaitable);
      Stream theirs = WrapTls(std::move(theirTls), theirCtx);

      // Ours to theirs, gathered from three buffers per write.
      for (std::size_t size : {1, 16383, 16384, 16385, 300'000}) {
        auto data = pattern(size, static_cast<int>(size));
        std::size_t a = size / 3, b = size / 2;
        std::array<asio::const_buffer, 3> parts{asio::buffer(data.data(), a),
                                                asio::buffer(data.data() + a, b - a),
                                                asio::buffer(data.data() + b, size - b)};
        asio::co_spawn(ex, asio::async_write(ours, parts, use_awaitable), asio::detached);
        co_await expectRead(theirs, data, 64 * 1024);
      }
      // Theirs to ours, into reads larger and smaller than a record; their tickets come first.
      for (std::size_t chunk : {std::size_t{100'000}, std::size_t{1000}}) {
        auto data = pattern(200'000, static_cast<int>(chunk));
        asio::co_spawn(ex, asio::async_write(theirs, asio::buffer(data), use_awaitable),
                       asio::detached);
        co_await expectRead(ours, data, chunk);
      }
      // Twice: they update their keys and ask for ours; our next record answers first.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(SSL_key_update(theirs.tlsHandle(), SSL_KEY_UPDATE_REQUESTED), 1);
        auto there = pattern(5000, round);
        co_await asio::async_write(theirs, asio::buffer(there), use_awaitable);
        co_await expectRead(ours, there, 64 * 1024);
        auto back = pattern(40'000, round + 7);
        asio::co_spawn(ex, asio::async_write(ours, asio::buffer(back), use_awaitable),
                       asio::detached);
        co_await expectRead(theirs, back, 64 * 1024);
      }
      // Our keys move on once spent, OpenSSL's (under a record limit) as well; each write here
      // spends them.
      {
        int updates = 0;
        SSL_set_msg_callback_arg(theirs.tlsHandle(), &updates);
        SSL_set_msg_callback(theirs.tlsHandle(), [](int written, int, int type, const void* msg,
                                                    std::size_t size, SSL*, void* count) {
          if (!written && type == SSL3_RT_HANDSHAKE && size > 0 &&
              *static_cast<const std::uint8_t*>(msg) == SSL3_MT_KEY_UPDATE)
            ++*static_cast<int*>(count);
        });
        session->rekeyAfter(2);
        auto data = pattern(100'000, 3);
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              for (std::size_t at = 0; at < data.size(); at += 20'000)
                co_await asio::async_write(ours, asio::buffer(data.data() + at, 20'000),
                                           use_awaitable);
            },
            asio::detached);
        co_await expectRead(theirs, data, 64 * 1024);
        EXPECT_GE(updates, 4);
        SSL_set_msg_callback(theirs.tlsHandle(), nullptr);
      }
      // close_notify each way reads as a clean end.
      char one;
      co_await ours.async_shutdown(tuple);
      auto [theirEnd, n1] = co_await theirs.async_read_some(asio::buffer(&one, 1), tuple);
      EXPECT_EQ(theirEnd, asio::error::eof) << theirEnd.message();
      co_await theirs.async_shutdown(tuple);
      auto [ourEnd, n2] = co_await ours.async_read_some(asio::buffer(&one, 1), tuple);
      EXPECT_EQ(ourEnd, asio::error::eof) << ourEnd.message();
      auto [late, n3] = co_await ours.async_write_some(asio::buffer("x", 1), tuple);
      EXPECT_TRUE(late) << "a write after our close_notify";
    });
  }
}

// A server's writes follow the session tickets OpenSSL sent at the end of its handshake, after a
// retried ClientHello and on a resumed session (the ticket from the first): OpenSSL's client
// reads a large body across our key updates, then answers one it asked for.
TEST(Tls, OwnRecordsFollowTheServersSessionTickets) {
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto ourCtx = server();
    auto theirCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_SESSION* ticket = nullptr;
    for (bool resume : {false, true}) {
      SCOPED_TRACE(resume ? "resumed" : "after a retry");
      Pipe pipe(ex);
      asio::ssl::stream<Stream> theirTls(pipe.second, *theirCtx);
      int hellos = 0;
      SSL_set_msg_callback_arg(theirTls.native_handle(), &hellos);
      SSL_set_msg_callback(theirTls.native_handle(), [](int written, int, int type, const void* msg,
                                                        std::size_t size, SSL*, void* count) {
        if (written && type == SSL3_RT_HANDSHAKE && size > 0 &&
            *static_cast<const std::uint8_t*>(msg) == SSL3_MT_CLIENT_HELLO)
          ++*static_cast<int*>(count);
      });
      auto session = std::make_shared<TlsSession<Stream>>(pipe.first, ourCtx);
      if (resume) {
        SSL_set_session(theirTls.native_handle(), ticket);
      } else {
        // Their key share is for a group we do not take: we ask for another.
        SSL_set1_groups_list(theirTls.native_handle(), "X25519:P-256");
        SSL_set1_groups_list(session->tlsHandle(), "P-256");
      }
      bool theirsUp = false;
      startTheirHandshake(theirTls, asio::ssl::stream_base::client, theirsUp);
      if (auto ec = co_await session->handshake(false)) {
        ADD_FAILURE() << "handshake: " << ec.message();
        break;
      }
      while (!theirsUp) co_await asio::post(ex, use_awaitable);
      EXPECT_EQ(hellos, resume ? 1 : 2);
      EXPECT_EQ(SSL_session_reused(session->tlsHandle()), resume ? 1 : 0);
      EXPECT_TRUE(session->ownsWrites());
      Stream ours(session);
      Stream theirs = WrapTls(std::move(theirTls), theirCtx);
      SSL_set_msg_callback(theirs.tlsHandle(), nullptr);

      session->rekeyAfter(4);
      auto body = pattern(1'000'000, resume);
      asio::co_spawn(ex, asio::async_write(ours, asio::buffer(body), use_awaitable),
                     asio::detached);
      co_await expectRead(theirs, body, 64 * 1024);
      EXPECT_EQ(SSL_key_update(theirs.tlsHandle(), SSL_KEY_UPDATE_REQUESTED), 1);
      co_await asio::async_write(theirs, asio::buffer("ping", 4), use_awaitable);
      co_await expectRead(ours, "ping", 64);
      auto back = pattern(40'000, 9);
      asio::co_spawn(ex, asio::async_write(ours, asio::buffer(back), use_awaitable),
                     asio::detached);
      co_await expectRead(theirs, back, 64 * 1024);

      // A session ends cleanly, else OpenSSL takes its ticket back.
      co_await ours.async_shutdown(tuple);
      co_await theirs.async_shutdown(tuple);
      if (!resume) {
        ticket = SSL_get1_session(theirs.tlsHandle());
        EXPECT_TRUE(ticket && SSL_SESSION_is_resumable(ticket));
        if (!ticket) break;
      }
    }
    SSL_SESSION_free(ticket);
  });
}

// Records a peer could not have sealed or must not send: what came before them is read, then the
// read fails and keeps failing; the peer is told with the matching fatal alert, the one record
// written after that, and writes are refused.
TEST(Tls, OwnRecordsRefuseFaultyRecordsWithTheirFatalAlert) {
  enum class Make { raw, sealed, replay };
  struct Case {
    const char* name;
    Make make;
    std::uint8_t type;   // inner content type of a sealed record
    std::string bytes;   // its content, or the raw bytes
    const char* error;   // of our read
    std::uint8_t alert;  // what the peer is sent
  };
  const Case cases[] = {
      {"forged", Make::raw, 0, std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a'),
       "decryption failed or bad record mac (SSL routines)", SSL_AD_BAD_RECORD_MAC},
      {"replayed", Make::replay, 0, "", "decryption failed or bad record mac (SSL routines)",
       SSL_AD_BAD_RECORD_MAC},
      {"oversized", Make::raw, 0, std::string("\x17\x03\x03\x41\x01", 5),
       "encrypted length too long (SSL routines)", SSL_AD_RECORD_OVERFLOW},
      {"plaintext handshake", Make::raw, 0, std::string("\x16\x03\x03\x00\x04\x01\x00\x00\x00", 9),
       "unexpected record (SSL routines)", SSL_AD_UNEXPECTED_MESSAGE},
      {"unknown content type", Make::sealed, 99, "x", "unexpected message (SSL routines)",
       SSL_AD_UNEXPECTED_MESSAGE},
      {"empty handshake record", Make::sealed, 22, "", "bad length (SSL routines)",
       SSL_AD_UNEXPECTED_MESSAGE},
      {"KeyUpdate of value 2", Make::sealed, 22, std::string("\x18\x00\x00\x01\x02", 5),
       "bad key update (SSL routines)", SSL_AD_ILLEGAL_PARAMETER},
      {"KeyUpdate of length 2", Make::sealed, 22, std::string("\x18\x00\x00\x02\x00\x00", 6),
       "bad key update (SSL routines)", SSL_AD_DECODE_ERROR},
      {"alert of three bytes", Make::sealed, 21, std::string("\x02\x28\x00", 3),
       "bad length (SSL routines)", SSL_AD_DECODE_ERROR},
      {"ClientHello after the handshake", Make::sealed, 22, std::string("\x01\x00\x00\x00", 4),
       "unexpected message (SSL routines)", SSL_AD_UNEXPECTED_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
      Pipe pipe(ex);
      // The peer's handshake is OpenSSL's; its secrets let the test seal records as the peer.
      auto theirCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      CaptureTrafficSecrets(theirCtx->native_handle());
      TrafficSecrets secrets;
      asio::ssl::stream<Stream> theirTls(pipe.second, *theirCtx);
      AttachTrafficSecrets(theirTls.native_handle(), &secrets);
      bool theirsUp = false;
      startTheirHandshake(theirTls, asio::ssl::stream_base::client, theirsUp);
      auto ctx = server();
      SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
      auto session = std::make_shared<TlsSession<Stream>>(pipe.first, ctx);
      if (auto ec = co_await session->handshake(false)) {
        ADD_FAILURE() << "handshake: " << ec.message();
        co_return;
      }
      while (!theirsUp) co_await asio::post(ex, use_awaitable);
      EXPECT_TRUE(session->ownsReads() && session->ownsWrites());
      const RecordSuite* suite = RecordSuiteOf(SSL_get_current_cipher(theirTls.native_handle()));
      RecordKeys seal, open;
      EXPECT_TRUE(suite && seal.init(*suite, {secrets.client, secrets.clientLength}, true) &&
                  open.init(*suite, {secrets.server, secrets.serverLength}, false));
      if (!suite) co_return;
      auto record = [&](RecordType type, std::string_view content) {
        std::string out(content.size() + kRecordOverhead, '\0');
        asio::const_buffer piece(content.data(), content.size());
        auto* at = reinterpret_cast<std::uint8_t*>(out.data());
        out.resize(seal.seal(type, std::span(&piece, content.empty() ? 0 : 1), at));
        return out;
      };
      std::string wire = record(RecordType::ApplicationData, "ok");
      if (c.make == Make::raw) wire += c.bytes;
      if (c.make == Make::replay) wire += wire;
      if (c.make == Make::sealed) wire += record(static_cast<RecordType>(c.type), c.bytes);
      co_await asio::async_write(pipe.second, asio::buffer(wire), use_awaitable);

      Stream ours(session);
      char buf[64];
      std::string got;
      ErrorCode ec;
      while (!ec) {
        auto [e, n] = co_await ours.async_read_some(asio::buffer(buf), tuple);
        got.append(buf, n);
        ec = e;
      }
      EXPECT_EQ(got, "ok");
      EXPECT_EQ(ec.message(), c.error);
      auto [again, n] = co_await ours.async_read_some(asio::buffer(buf), tuple);
      EXPECT_EQ(again, ec);

      // One record went out: the fatal alert. Then nothing, whatever is written or shut down.
      auto [late, n1] = co_await ours.async_write_some(asio::buffer("x", 1), tuple);
      EXPECT_TRUE(late) << "a write after a fatal alert";
      co_await ours.async_shutdown(tuple);
      CloseAfter(ex, ours, std::chrono::milliseconds(100));
      std::string sent(1024, '\0');
      auto [end, size] = co_await asio::async_read(pipe.second, asio::buffer(sent), tuple);
      sent.resize(size);
      EXPECT_EQ(sent.size(), 2 + kRecordOverhead);
      if (sent.size() != 2 + kRecordOverhead) co_return;
      auto* body = reinterpret_cast<std::uint8_t*>(sent.data());
      auto opened = open.open(body, body + kRecordHeader);
      EXPECT_TRUE(opened && *opened == 3);
      const std::uint8_t* plain = body + kRecordHeader;
      EXPECT_EQ(plain[2], static_cast<std::uint8_t>(RecordType::Alert));
      EXPECT_EQ(plain[0], SSL3_AL_FATAL);
      EXPECT_EQ(plain[1], c.alert);
    });
  }
}

// What another layer wrote, step by step, as records under a key ("k"), under an earlier one
// ("e") or in the clear ("p"), or a record cut short ("c"): the key's records are counted while
// earlier ones only come before them; anything else leaves the count unsure.
constexpr std::size_t kOffloadAt = 64 * 1024;

// Hands out `data` in pieces of sizes around the threshold, several large ones in a row among them.
struct Pieces {
  static constexpr std::size_t sizes[] = {70'000, 262'144, 200'000, 300,     65'535,
                                          65'536, 100'000, 1,       150'000, 80'000};
  const std::string* data;
  std::size_t at = 0;
  std::size_t i = 0;
  std::size_t nextSize() const { return std::min(sizes[i % std::size(sizes)], data->size() - at); }
  std::span<const std::uint8_t> take() {
    const std::size_t n = nextSize();
    std::span piece(reinterpret_cast<const std::uint8_t*>(data->data()) + at, n);
    at += n;
    ++i;
    return piece;
  }
};

template <class Token>
auto writeBatches(Stream& s, std::span<const std::uint8_t> first,
                  const StreamImpl::BatchSource& next, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
      [&s, &next](auto handler, std::span<const std::uint8_t> piece) {
        s.impl()->asyncWriteBatches(piece, next, MakeIoHandler(std::move(handler)));
      },
      token, first);
}

// Writes as a data connection's writer does: large pieces as batches, which the helper follows
// with the large pieces after them; small ones as plain writes.
awaitable<void> writeInBatches(Stream s, const std::string* data, bool* done) {
  Pieces pieces{data};
  std::span<const std::uint8_t> current;
  const StreamImpl::BatchSource next = [&]() -> std::span<const std::uint8_t> {
    current = pieces.at < data->size() && pieces.nextSize() >= kOffloadAt
                  ? pieces.take()
                  : std::span<const std::uint8_t>();
    return current;
  };
  while (pieces.at < data->size()) {
    current = pieces.take();
    std::size_t written = 0;
    if (current.size() >= kOffloadAt) {
      auto [ec, n] = co_await writeBatches(s, current, next, tuple);
      if (ec) {
        ADD_FAILURE() << "batches: " << ec.message();
        co_return;
      }
      written = n;
    }
    auto rest = current.subspan(written);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(rest.data(), rest.size()), tuple);
    if (ec) {
      ADD_FAILURE() << "write: " << ec.message();
      co_return;
    }
  }
  *done = true;
}

// Batches for as long as the stream takes them.
awaitable<void> batchUntilError(Stream s, ErrorCode* end) {
  const std::string chunk(256 * 1024, 'x');
  const std::span piece(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  const StreamImpl::BatchSource again = [&] { return piece; };
  for (;;) {
    auto [ec, n] = co_await writeBatches(s, piece, again, tuple);
    if (ec) {
      *end = ec;
      co_return;
    }
  }
}

// A data connection hands its bulk batches to the next shard: they are sealed and sent on the
// helper's thread, which goes on with the batches that follow, in order with the short writes
// that stay on the writer's thread; over a socket and over a socket stream. A close while
// batches go on ends them with an error, and the read too.
TEST(Tls, BulkWritesSealedAndSentOnAHelperThread) {
  for (bool overStream : {false, true}) {
    SCOPED_TRACE(overStream ? "over a socket stream" : "over a socket");
    asio::io_context helper;
    auto work = asio::make_work_guard(helper);
    std::size_t helped = 0;
    std::thread helperThread([&] { helped = helper.run(); });
    RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto port = acceptor.local_endpoint().port();
      ErrorCode serverEnd;
      asio::co_spawn(ex, tlsEchoServer(acceptor, &serverEnd), asio::detached);
      Result<Stream> client = Error("not dialled");
      if (overStream) {
        auto plain = co_await Dial("127.0.0.1", port);
        if (plain) client = co_await TlsClient(*plain, trustingClient(), "localhost");
      } else {
        auto sock = co_await DialSocket("127.0.0.1", port);
        if (sock) client = co_await TlsClient(std::move(*sock), trustingClient(), "localhost");
      }
      if (!client) {
        ADD_FAILURE() << client.error().text();
        co_return;
      }
      client->impl()->offloadBulkWrites(helper.get_executor(), kOffloadAt);
      const std::string data = pattern(4'000'000, overStream ? 1 : 2);
      bool written = false;
      asio::co_spawn(ex, writeInBatches(*client, &data, &written), asio::detached);
      co_await expectRead(*client, data, 300'000);
      EXPECT_TRUE(written);

      ErrorCode writeEnd;
      asio::co_spawn(ex, batchUntilError(*client, &writeEnd), asio::detached);
      std::vector<char> buf(100'000);
      std::size_t echoed = 0;
      ErrorCode readEnd;
      while (!readEnd) {
        auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), tuple);
        echoed += n;
        readEnd = ec;
        if (echoed > 1'000'000 && echoed - n <= 1'000'000) client->close();
      }
      for (int i = 0; i < 200 && !writeEnd; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(use_awaitable);
      }
      EXPECT_TRUE(writeEnd) << "the writes did not end";
    });
    work.reset();
    helperThread.join();
    EXPECT_GT(helped, 0u) << "no write was handed to the helper";
  }
}

// A shutdown asked for while the helper seals a batch waits for the write keys to come back: its
// close_notify follows the batch's records, so the peer reads the whole batch and then a clean
// end (sealed on both threads at once, it would come first or break a record).
TEST(Tls, AShutdownDuringAHandOffFollowsTheHandedOffRecords) {
  asio::io_context helper;
  auto work = asio::make_work_guard(helper);
  std::thread helperThread([&] { helper.run(); });
  RunAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    ErrorCode serverEnd;
    asio::co_spawn(ex, tlsEchoServer(acceptor, &serverEnd), asio::detached);
    auto sock = co_await DialSocket("127.0.0.1", port);
    Result<Stream> client = Error("not dialled");
    if (sock) client = co_await TlsClient(std::move(*sock), trustingClient(), "localhost");
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    client->impl()->offloadBulkWrites(helper.get_executor(), kOffloadAt);
    const std::string data = pattern(256 * 1024, 5);
    const std::span piece(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // Asked for once the batch is out, unless the shutdown stopped the hand-off first.
    std::atomic<bool> asked{false};
    const StreamImpl::BatchSource none = [&] {
      asked = true;
      return std::span<const std::uint8_t>();
    };
    std::optional<std::pair<ErrorCode, std::size_t>> wrote;
    writeBatches(*client, piece, none, [&](ErrorCode ec, std::size_t n) { wrote.emplace(ec, n); });
    auto [shutdownEc, unused] = co_await client->async_shutdown(tuple);
    EXPECT_FALSE(shutdownEc) << shutdownEc.message();
    // The batch's own completion comes back from the helper apart from the shutdown's, so it may
    // run just after it.
    for (int i = 0; i < 200 && !wrote; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(use_awaitable);
    }
    if (!wrote) {
      ADD_FAILURE() << "the batch's write did not complete";
      client->close();
      co_return;
    }
    EXPECT_FALSE(wrote->first) << wrote->first.message();
    // The completion counts the bytes of the last batch not handed back to `next`.
    EXPECT_EQ(wrote->second, asked ? 0 : data.size());
    co_await expectRead(*client, data, 64 * 1024);
    for (int i = 0; i < 200 && !serverEnd; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(use_awaitable);
    }
    EXPECT_EQ(serverEnd, asio::error::eof) << serverEnd.message();
    client->close();
  });
  work.reset();
  helperThread.join();
}

TEST(Tls, RecordCountIsSureOrNothing) {
  struct Case {
    std::vector<std::string> steps;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {{"", "pe", "eekk", "k"}, 3}, {{"pe", ""}, 0},        {{"k", "e"}, std::nullopt},
      {{"ke"}, std::nullopt},       {{"kc"}, std::nullopt}, {{"c"}, std::nullopt},
  };
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  const unsigned char aes128[] = {0x13, 0x01};
  const RecordSuite* suite = RecordSuiteOf(SSL_CIPHER_find(ssl.get(), aes128));
  ASSERT_TRUE(suite);
  const std::vector<std::uint8_t> key(32, 7), earlier(32, 8);
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& step : c.steps) trace += "[" + step + "]";
    SCOPED_TRACE(trace);
    RecordKeys sealer, other, counter;
    ASSERT_TRUE(sealer.init(*suite, key, true) && other.init(*suite, earlier, true) &&
                counter.init(*suite, key, false));
    std::optional<std::uint64_t> count = 0;
    for (const auto& step : c.steps) {
      std::vector<std::uint8_t> wire;
      for (char r : step) {
        const asio::const_buffer content("ticket", 6);
        std::uint8_t record[6 + kRecordOverhead] = {22, 3, 3, 0, 6 + 1 + kRecordTag};
        std::size_t n = sizeof record;
        if (r == 'k' || r == 'c')
          sealer.seal(RecordType::Handshake, std::span(&content, 1), record);
        if (r == 'e') other.seal(RecordType::Handshake, std::span(&content, 1), record);
        if (r == 'c') n -= 3;
        wire.insert(wire.end(), record, record + n);
      }
      auto got = counter.countOpened(wire);
      if (!got) count.reset();
      if (count) *count += *got;
    }
    EXPECT_EQ(count, c.count);
  }
}

TEST(Tls, HandshakeWithASilentPeerTimesOut) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    Pipe pipe(ex);  // nobody answers on pipe.second
    auto start = std::chrono::steady_clock::now();
    auto r = co_await TlsClient(pipe.first, trustingClient(), "localhost",
                                std::chrono::milliseconds(100));
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().text(), "tls: handshake timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST(Tcp, DialRefusedAndCloseWakesAPendingRead) {
  RunAsync([](asio::any_io_executor ex) -> awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    Stream accepted;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          accepted = MakeTcpStream(co_await acceptor.async_accept(use_awaitable));
        },
        asio::detached);
    auto s = co_await Dial("127.0.0.1", port);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      co_return;
    }
    CloseAfter(ex, *s);
    char buf[4];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple);
    EXPECT_TRUE(ec) << "a closed stream must end its pending read";

    acceptor.close();
    auto refused = co_await Dial("127.0.0.1", port);
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().text().rfind(
                  "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ", 0),
              0u)
        << refused.error().text();
  });
}

// Socket operations take what is ready at once and otherwise wait for the socket: a write far
// larger than the kernel's buffers completes once the peer has read, byte for byte; a read
// parked on a silent socket ends through its cancellation slot and the stream stays usable.
TEST(Tcp, OperationsThatWaitForTheSocket) {
  RunAsync(
      [](asio::any_io_executor ex) -> awaitable<void> {
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto dialled = co_await Dial("127.0.0.1", acceptor.local_endpoint().port());
        if (!dialled) {
          ADD_FAILURE() << dialled.error().text();
          co_return;
        }
        Stream a = *dialled;
        Stream b = MakeTcpStream(co_await acceptor.async_accept(use_awaitable));

        asio::cancellation_signal cancel;
        char one = 0;
        bool parkedEnded = false;
        ErrorCode parkedEc;
        b.async_read_some(asio::buffer(&one, 1), asio::bind_cancellation_slot(
                                                     cancel.slot(), [&](ErrorCode ec, std::size_t) {
                                                       parkedEc = ec;
                                                       parkedEnded = true;
                                                     }));
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(use_awaitable);
        EXPECT_FALSE(parkedEnded);
        cancel.emit(asio::cancellation_type::terminal);
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(use_awaitable);
        EXPECT_TRUE(parkedEnded);
        EXPECT_EQ(parkedEc, asio::error::operation_aborted);

        std::string data(8 << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
          data[i] = static_cast<char>(i * 131 + i / 4093);
        std::string got(data.size(), '\0');
        bool wrote = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              co_await asio::async_write(a, asio::buffer(data), use_awaitable);
              wrote = true;
              a.close();
            },
            asio::detached);
        auto [ec, n] = co_await asio::async_read(b, asio::buffer(got), tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, data.size());
        EXPECT_TRUE(got == data);
        auto [endEc, endN] = co_await b.async_read_some(asio::buffer(&one, 1), tuple);
        EXPECT_TRUE(wrote);
        EXPECT_EQ(endEc, asio::error::eof);
      },
      2);
}

}  // namespace
}  // namespace quelt::platform::net
