/*
 * Exercises the ACME challenge solvers end to end: a solver's Present stores a challenge record or
 * opens a listener, a request or TLS handshake on loopback asks for it, and CleanUp takes it away
 * again. The fixture wires a file store, a manual clock, a certificate cache, a config and an ACME
 * manager together, so record written through a solver and answer given by the manager meet in the
 * same temporary directory. Test bodies run as coroutines inside RunAsync, where failed
 * preconditions go through Check and co_return. The helpers play the CA's side, over plain HTTP or
 * over TLS with ALPN.
 */
#include "pellory/solvers.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "pellory/acmemanager.h"
#include "pellory/cache.h"
#include "pellory/filestorage.h"
#include "pellory_support.h"
#include "platform/http/client.h"
#include "platform/http/response_writer.h"
#include "platform/net/tls_context.h"

namespace quelt::pellory::testing {
namespace {

namespace http = platform::http;
using tcp = asio::ip::tcp;

// The manager gets both directories, and records are filed under a key built from the URL, so the
// two constants lead to different folders of the same store.
constexpr const char* kSolverCA = "https://ca.test/directory";
constexpr const char* kTestCA = "https://staging.ca.test/acme/dir";

// Records what a handler wrote.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Fields& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins and later calls change nothing. A status of 0 therefore means that the
    // handler wrote nothing at all.
    if (!status) status = s;
  }
  asio::awaitable<Result<std::size_t>> Write(asio::const_buffer data) override {
    // A body written without a status counts as 200, as an HTTP server would send it.
    if (!status) status = 200;
    body.append(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  asio::awaitable<Result<void>> Flush() override { co_return platform::ok(); }
  Result<http::Hijacked> Hijack() override { return Error("no hijack"); }
  void Abort() override {}

  http::Fields header;
  int status = 0;
  std::string body;
};

// Puts the same text into path, rawPath and target without decoding it, so it suits paths that
// have no escapes and no query. The host goes into both the field and the header, whichever the
// handler reads.
http::Request requestFor(std::string method, std::string path, std::string host) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.host = host;
  r.header.set("Host", host);
  return r;
}

// Fails the test with `what` when `ok` is false; the coroutine then returns.
bool Check(bool ok, const char* what) {
  // gtest's ASSERT macros leave with a plain return, which a coroutine does not allow. This
  // records the failure and leaves the co_return to the caller.
  if (!ok) ADD_FAILURE() << what;
  return ok;
}

// Binding port 0 makes the kernel pick an unused port. The acceptor closes on return, so the
// solver under test can bind the number itself.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Member order matters here: the default initialisers run from top to bottom, and storage is built
// from dir and clock, so both have to be declared before it.
class SolversTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = NewManualClock();
  std::shared_ptr<FileStorage> storage = std::make_shared<FileStorage>(dir.path(), clock);
  std::shared_ptr<Cache> cache;
  ConfigPtr cfg;
  std::shared_ptr<ACMEManager> mgr;
  LogCapture log;

  void SetUp() override {
    CacheOptions o;
    // Reads cfg when called, not now. The cache has to exist before New can build the config, so
    // cfg is still null at this point and is filled in a few lines below.
    o.GetConfigForCert = [this](const Certificate&) -> Result<ConfigPtr> { return cfg; };
    o.Clock = clock;
    cache = std::make_shared<Cache>(o);
    Config c;
    c.Storage = storage;
    c.Clock = clock;
    cfg = New(cache, c);
    ACMEManager tmpl;
    tmpl.CA = kSolverCA;
    tmpl.TestCA = kTestCA;
    // Keeps what the manager listens on to loopback, the address that the helpers connect to.
    tmpl.ListenHost = "127.0.0.1";
    mgr = NewACMEManager(cfg, tmpl);
  }
};

TEST_F(SolversTest, ChallengeRecordIsStoredUnderTheOrdersCAUntilCleanedUp) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    // With a null inner solver no server is started; Present and CleanUp come down to writing and
    // deleting the record.
    distributedSolver solver(storage, nullptr, kTestCA);
    if (!Check(bool(co_await solver.Present("Example.com", "tok", "tok.thumb")),
               "co_await solver.Present(\"Example.com\", \"tok\", \"tok.thumb\")"))
      co_return;
    const std::string key = "acme/staging.ca.test-acme-dir/challenge_tokens/example.com.json";
    EXPECT_EQ(key, challengeTokensKey(kTestCA, "Example.com"));
    auto stored = co_await storage->Load(key);
    if (!Check(bool(stored), "stored")) co_return;
    // Compared byte for byte, which pins field names, their order and the absence of spaces for
    // every instance that shares the store.
    EXPECT_EQ(*stored, R"({"Domain":"Example.com","Token":"tok","KeyAuth":"tok.thumb"})");
    if (!Check(bool(co_await solver.CleanUp("Example.com", "tok", "tok.thumb")),
               "co_await solver.CleanUp(\"Example.com\", \"tok\", \"tok.thumb\")"))
      co_return;
    EXPECT_FALSE(co_await storage->Exists(key));
    // A second clean-up has nothing to delete and says so.
    EXPECT_FALSE(co_await solver.CleanUp("Example.com", "tok", "tok.thumb"));
  });
}

TEST_F(SolversTest, HTTPChallengeIsAnsweredOnlyForTheStoredTokenHostAndMethod) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    // The manager's own CA is kSolverCA, yet the T2 record lies under kTestCA. The handler has to
    // look under both to answer it.
    const std::pair<std::string, challengeInfo> records[] = {
        {challengeTokensKey(kSolverCA, "example.com"), {"example.com", "TOKEN", "TOKEN.k"}},
        // Stored while an order ran against the test directory.
        {challengeTokensKey(kTestCA, "retry.example"), {"retry.example", "T2", "T2.k"}},
    };
    for (const auto& [key, info] : records) {
      std::string value = encodeChallengeInfo(info);
      if (!Check(bool(co_await storage->Store(key, value)), "store")) co_return;
    }
    // A record that exists but does not parse must lead to a passed-on request and a log entry,
    // not to an answer.
    std::string brokenKey = challengeTokensKey(kSolverCA, "broken.example");
    if (!Check(bool(co_await storage->Store(brokenKey, "{not json")), "store")) co_return;
    // The first row shows that the host is compared without its port and regardless of case:
    // Example.com:80 finds the record of example.com. The rows with a null answer each miss in one
    // respect, such as token, method, path or host.
    struct Case {
      const char* method;
      const char* path;
      const char* host;
      const char* answer;  // null: passed on
    } cases[] = {
        {"GET", "/.well-known/acme-challenge/TOKEN", "Example.com:80", "TOKEN.k"},
        {"GET", "/.well-known/acme-challenge/TOKEN", "example.com", "TOKEN.k"},
        {"GET", "/.well-known/acme-challenge/OTHER", "example.com", nullptr},
        {"POST", "/.well-known/acme-challenge/TOKEN", "example.com", nullptr},
        {"GET", "/index.html", "example.com", nullptr},
        {"GET", "/.well-known/acme-challenge/TOKEN", "unknown.example", nullptr},
        {"GET", "/.well-known/acme-challenge/T2", "retry.example", "T2.k"},
        {"GET", "/.well-known/acme-challenge/x", "broken.example", nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.host);
      RecordingWriter w;
      auto r = requestFor(c.method, c.path, c.host);
      bool answered = co_await mgr->HandleHTTPChallenge(w, r);
      EXPECT_EQ(answered, c.answer != nullptr);
      if (!c.answer) {
        // An untouched writer matters as much as the false result, because whoever handles the
        // request next still has to write its own status.
        EXPECT_EQ(w.status, 0);
        continue;
      }
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.answer);
      EXPECT_EQ(w.header["Content-Type"], "text/plain");
      // The handler asks for the connection to be closed after the reply; fetch below reads until
      // that happens.
      EXPECT_TRUE(r.close);
    }
    EXPECT_TRUE(log.has("[ERROR][broken.example] Decoding challenge token file"));

    // Repeats a request that was answered in the loop above, so the switch alone accounts for the
    // refusal.
    mgr->DisableHTTPChallenge = true;
    RecordingWriter w;
    auto r = requestFor("GET", "/.well-known/acme-challenge/TOKEN", "example.com");
    EXPECT_FALSE(co_await mgr->HandleHTTPChallenge(w, r));
  });
}

// One GET with the Host header the CA would send; the whole reply, or nothing when the
// connection was refused.
asio::awaitable<std::optional<std::string>> fetch(std::uint16_t port, std::string path,
                                                  std::string host) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        asio::as_tuple(asio::use_awaitable));
  // An empty optional stands for a failed connect, which differs from an empty reply by a server
  // that did accept.
  if (cec) co_return std::nullopt;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  std::string reply;
  char buf[4096];
  // The request carries no "Connection: close" and the reply's length is not parsed, so the loop
  // ends when the server closes the connection. On that error n is 0, which makes the append
  // before the check harmless.
  while (true) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    reply.append(buf, n);
    if (ec) break;
  }
  co_return reply;
}

// The blank line is part of the expected ending, so the body has to match as a whole: "xtb.k"
// would not pass for "tb.k". A refused connection gives false.
bool answeredWith(const std::optional<std::string>& reply, std::string_view body) {
  return reply && reply->starts_with("HTTP/1.1 200 ") &&
         reply->ends_with("\r\n\r\n" + std::string(body));
}

TEST_F(SolversTest, HTTPChallengeServerIsSharedByCountAndClosesAfterTheLastCleanUp) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    const std::uint16_t port = freePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Each solver gets an httpSolver of its own for the same address. The count of 2 below can
    // therefore not come from one object; it belongs to the address.
    auto a = std::make_shared<distributedSolver>(
        storage, std::make_shared<httpSolver>(mgr, address), kSolverCA);
    auto b = std::make_shared<distributedSolver>(
        storage, std::make_shared<httpSolver>(mgr, address), kSolverCA);
    if (!Check(bool(co_await a->Present("a.example", "ta", "ta.k")),
               "co_await a->Present(\"a.example\", \"ta\", \"ta.k\")"))
      co_return;
    if (!Check(bool(co_await b->Present("b.example", "tb", "tb.k")),
               "co_await b->Present(\"b.example\", \"tb\", \"tb.k\")"))
      co_return;
    EXPECT_EQ(co_await challengeServerUsers(address), 2);

    auto answer = co_await fetch(port, "/.well-known/acme-challenge/tb", "b.example:80");
    EXPECT_TRUE(answeredWith(answer, "tb.k")) << answer.value_or("refused");
    // A path that is no challenge is passed on by the handler, and the server answers it with 404
    // itself.
    auto other = co_await fetch(port, "/somewhere", "b.example");
    EXPECT_TRUE(other && other->starts_with("HTTP/1.1 404 ")) << other.value_or("refused");

    if (!Check(bool(co_await b->CleanUp("b.example", "tb", "tb.k")), "clean-up of b")) co_return;
    // The clean-up of b takes the count from 2 to 1, so the listener that a still needs must go on
    // answering.
    auto stillUp = co_await fetch(port, "/.well-known/acme-challenge/ta", "a.example");
    EXPECT_TRUE(answeredWith(stillUp, "ta.k")) << stillUp.value_or("refused");
    if (!Check(bool(co_await a->CleanUp("a.example", "ta", "ta.k")), "clean-up of a")) co_return;
    EXPECT_EQ(co_await challengeServerUsers(address), 0);
    // Fetch returns nothing when the connect fails, so this proves that the port is closed and not
    // just that the path is unknown.
    EXPECT_FALSE(co_await fetch(port, "/", "a.example"));
  });
}

TEST_F(SolversTest, PortHeldByAnotherProgramDoesNotFailThePresent) {
  RunAsync([&](auto ex) -> asio::awaitable<void> {
    // Stays open until the test ends, so the solver finds the port taken during both Present and
    // CleanUp.
    tcp::acceptor other(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string address = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
    httpSolver solver(mgr, address);
    EXPECT_TRUE(co_await solver.Present("x.example", "t", "t.k"));
    EXPECT_TRUE(co_await solver.CleanUp("x.example", "t", "t.k"));
    EXPECT_FALSE(log.has("OS reports a contradiction"));
  });
}

// The certificate a TLS client offering only "acme-tls/1" gets for `sni`, or null.
asio::awaitable<platform::ssl::X509Ptr> alpnHandshake(std::uint16_t port, std::string sni) {
  auto ex = co_await asio::this_coro::executor;
  // Certificate verification is left at its default, which is off for a client, so a certificate
  // without a trusted chain still completes the handshake and can be inspected.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // ALPN protocols are sent as a length byte followed by the name, here 10 for the ten characters
  // of acme-tls/1. The literal is split because "\x0a" would otherwise swallow the following "ac"
  // as further hex digits.
  const unsigned char alpn[] =
      "\x0a"
      "acme-tls/1";
  // The array has 12 bytes with its terminator; sizeof minus 1 passes the 11 that belong to the
  // list.
  SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn - 1);
  asio::ssl::stream<tcp::socket> s(ex, ctx);
  auto [cec] = co_await s.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::as_tuple(asio::use_awaitable));
  if (cec) co_return nullptr;
  // Has to come before the handshake, since the name travels in the client's first message.
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                          asio::as_tuple(asio::use_awaitable));
  if (hec) co_return nullptr;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  // If the server selected no protocol, len is still 0 and the comparison fails, so a handshake
  // without ALPN does not count as an answer.
  if (std::string_view(reinterpret_cast<const char*>(proto), len) != "acme-tls/1")
    co_return nullptr;
  // The get1 call returns a reference of its own, which X509Ptr takes over, so the certificate
  // outlives the stream.
  co_return platform::ssl::X509Ptr(SSL_get1_peer_certificate(s.native_handle()));
}

TEST_F(SolversTest, TLSALPNChallengeIsAnsweredByHandshakeWithTheKeyAuthorizationDigest) {
  RunAsync([&](auto) -> asio::awaitable<void> {
    const std::uint16_t port = freePort();
    tlsALPNSolver solver(cfg, "127.0.0.1:" + std::to_string(port));
    if (!Check(bool(co_await solver.Present("Alpn.Example", "tok", "tok.thumb")),
               "co_await solver.Present(\"Alpn.Example\", \"tok\", \"tok.thumb\")"))
      co_return;
    // The lookup ignores case and a trailing dot: "alpn.example." finds what was presented for
    // "Alpn.Example".
    auto cached = TLSALPNChallengeCert(*cache, "alpn.example.");
    if (!Check(bool(cached), "cached")) co_return;
    EXPECT_EQ(cached->Names, std::vector<std::string>{"Alpn.Example"});
    // The challenge certificate sits in the cache under its special key but must not show up among
    // the ordinary certificates.
    EXPECT_TRUE(cache->getAllCerts().empty());

    auto cert = co_await alpnHandshake(port, "alpn.example");
    if (!Check(bool(cert), "cert")) co_return;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // 9 is the length of "tok.thumb" without its terminator; the count has to follow the text when
    // it changes.
    SHA256(reinterpret_cast<const unsigned char*>("tok.thumb"), 9, digest);
    EXPECT_EQ(platform::acme::ACMEIdentifierDigest(cert.get()),
              std::string(reinterpret_cast<char*>(digest), sizeof digest));
    int critical = 0;
    // The 1 makes OpenSSL read the text as a dotted number and not as a name. The object is needed
    // just for the search, which starts at -1 to include the first extension and returns a
    // negative index when nothing matches.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
    ASN1_OBJECT_free(oid);
    if (!Check(at >= 0, "acmeIdentifier extension present")) co_return;
    critical = X509_EXTENSION_get_critical(X509_get_ext(cert.get(), at));
    EXPECT_EQ(critical, 1);
    // No challenge is open for another name.
    EXPECT_FALSE(co_await alpnHandshake(port, "other.example"));

    // Another instance sharing the store presented one (its port was taken by this server): only
    // the stored record knows it, and this server answers it all the same.
    cfg->Issuer = mgr;
    // Without an inner solver this instance writes the record and opens no port. The record goes
    // under kSolverCA, the CA of the manager that was just set as issuer.
    distributedSolver otherInstance(storage, nullptr, kSolverCA);
    if (!Check(bool(co_await otherInstance.Present("other.example", "tok2", "tok2.thumb")),
               "co_await otherInstance.Present(\"other.example\", \"tok2\", \"tok2.thumb\")"))
      co_return;
    auto stored = co_await alpnHandshake(port, "other.example");
    if (!Check(bool(stored), "stored")) co_return;
    SHA256(reinterpret_cast<const unsigned char*>("tok2.thumb"), 10, digest);
    EXPECT_EQ(platform::acme::ACMEIdentifierDigest(stored.get()),
              std::string(reinterpret_cast<char*>(digest), sizeof digest));
    EXPECT_TRUE(co_await otherInstance.CleanUp("other.example", "tok2", "tok2.thumb"));
    // The same name failed, succeeded and now fails again on one running server, so its answer
    // follows the stored record and does not linger after the record is gone.
    EXPECT_FALSE(co_await alpnHandshake(port, "other.example"));

    if (!Check(bool(co_await solver.CleanUp("Alpn.Example", "tok", "tok.thumb")),
               "co_await solver.CleanUp(\"Alpn.Example\", \"tok\", \"tok.thumb\")"))
      co_return;
    // Clean-up has to undo both halves of Present: the cache entry, checked here, and the answer
    // on the port, checked next.
    EXPECT_FALSE(TLSALPNChallengeCert(*cache, "alpn.example"));
    EXPECT_FALSE(co_await alpnHandshake(port, "alpn.example"));
  });
}

TEST_F(SolversTest, TLSALPNLookupTakesTheReverseNameOfAnAddress) {
  for (const char* domain : {"127.0.0.2", "::1", "host.example"}) {
    Certificate c;
    c.Names = {domain};
    // setKeyedLocked expects the caller to hold the write lock. It is released at the end of each
    // round, so the lookups below run without it.
    auto lock = cache->writeLock();
    cache->setKeyedLocked(std::string(domain) + std::string(kTLSALPNCacheSuffix), c);
  }
  // The reverse name of an IPv6 address lists its 32 hex digits from the last to the first. For
  // ::1 that is a 1 followed by 31 zeros.
  const std::string v6 = "1." + [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "0.";
    return s;
  }() + "ip6.arpa";
  struct Case {
    std::string sni;
    const char* found;  // null: none
  } cases[] = {
      {"2.0.0.127.in-addr.arpa", "127.0.0.2"}, {v6, "::1"},
      {"HOST.example.", "host.example"},       {"3.0.0.127.in-addr.arpa", nullptr},
      {"0.127.in-addr.arpa", nullptr},         {"", nullptr},
  };
  for (const auto& c : cases) {
    auto cert = TLSALPNChallengeCert(*cache, c.sni);
    // Both sides turn "not found" into the word none, so one comparison covers hits and misses
    // without dereferencing a null certificate.
    EXPECT_EQ(cert ? cert->Names.front() : std::string("none"), c.found ? c.found : "none")
        << c.sni;
  }
}

}  // namespace
}  // namespace quelt::pellory::testing
