/*
 * Checks which certificate a TLS handshake is given, first by calling GetCertificate on a config
 * and then through a TLS server at the other end of a pipe. A fresh fixture per test ties cache,
 * storage and config to one manual clock. Ordinary certificates are signed by a local CA and put
 * straight into the cache, while challenge records go into storage. Events of the config gather in
 * one list, which has to be cleared before a lookup whose events are compared.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pellory/acmemanager.h"
#include "pellory/cache.h"
#include "pellory/filestorage.h"
#include "pellory/solvers.h"
#include "pellory_support.h"
#include "platform/http/server.h"
#include "platform/net/pipe.h"
#include "platform/net/tls_context.h"

namespace quelt::pellory::testing {
namespace {

namespace http = platform::http;
namespace net = platform::net;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Challenge records are stored under keys made from this URL, so the issuer template and the tests
// must use the same one.
constexpr const char* kCA = "https://ca.test/directory";

ClientHello hello(std::string sni, std::vector<std::string> alpn = {}, std::string local = "") {
  ClientHello h;
  h.serverName = std::move(sni);
  h.alpnProtocols = std::move(alpn);
  h.localAddr = std::move(local);
  return h;
}

// A ClientHello record with the given extensions (type, data), else minimal.
std::string clientHelloRecord(const std::vector<std::pair<int, std::string>>& extensions) {
  // Big-endian, as TLS lengths are: 0x4000 becomes the bytes 40 00. The braces pick the
  // initializer-list constructor, which keeps zero bytes.
  auto u16 = [](std::size_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string exts;
  for (const auto& [type, data] : extensions) exts += u16(type) + u16(data.size()) + data;
  // Version, 32 random bytes, empty session id, one cipher suite, one compression method, then the
  // extensions: 43 bytes when there are none. The explicit sizes keep the zero byte that would end
  // a plain literal.
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                     u16(2) + std::string("\xc0\x2b", 2) + std::string("\x01\x00", 2) +
                     u16(exts.size()) + exts;
  std::string hs = std::string(1, '\x01') + std::string(1, char(body.size() >> 16)) +
                   u16(body.size() & 0xFFFF) + body;
  // The largest hello used below has 16016 bytes of extensions, so `hs` is 4 + 43 + 16016 = 16063
  // bytes, within the 16384 a TLS record may carry.
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // Declaration order matters: the storage initializer reads `dir` and `clock`, so both must be
  // declared above it.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = NewManualClock();
  std::shared_ptr<FileStorage> storage = std::make_shared<FileStorage>(dir.path(), clock);
  std::shared_ptr<Cache> cache;
  ConfigPtr cfg;
  LocalCA ca;
  std::vector<std::string> events;

  void SetUp() override {
    CacheOptions o;
    // Cache and config need each other. The lambda reads `cfg` when it is called, so the cache can
    // be made before the config exists.
    o.GetConfigForCert = [this](const Certificate&) -> Result<ConfigPtr> { return cfg; };
    o.Clock = clock;
    cache = std::make_shared<Cache>(o);
    Config c;
    c.Storage = storage;
    c.Clock = clock;
    c.OnEvent = [this](const std::string& e, const std::any&) { events.push_back(e); };
    cfg = New(cache, c);
    ACMEManager tmpl;
    tmpl.CA = kCA;
    cfg->Issuer = NewACMEManager(cfg, tmpl);
  }

  // `left` counts from the manual clock's now and may be negative: -1h gives a certificate valid
  // from 24 hours ago to one hour ago. Tests compare the hash of the returned certificate with
  // what a handshake yields.
  Certificate add(const std::vector<std::string>& names, Duration left = 24h * 30) {
    auto [chain, key] = ca.Make(names, clock->Now() - 24h, clock->Now() + left);
    auto cert = makeCertificate(chain, key).value();
    cache->cacheCertificate(cert);
    return cert;
  }
};

TEST_F(HandshakeTest, ExactNameThenWildcardThenLocalAddressButNoDefault) {
  Certificate shop = add({"shop.example.com"});
  Certificate wild = add({"*.b.example.com"});
  Certificate addr = add({"127.0.0.9"});
  // The expired twin goes in before the current one, so a lookup that simply took the earliest
  // entry would fail the test.
  Certificate expired = add({"dup.test"}, -1h);
  Certificate current = add({"dup.test"});
  Certificate onlyOld = add({"old.test"}, -2h);
  cfg->DefaultServerName = "";
  // Matching ignores case and the trailing space. The wildcard stands for one label: it covers
  // a.b.example.com but not x.a.b.example.com. An expired certificate loses to a current one yet
  // is still served when it is the sole match, a certificate's hash works as a name, and without a
  // server name the local address counts, its port cut off.
  struct Case {
    ClientHello hello;
    const Certificate* want;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {hello("Shop.Example.COM "), &shop, nullptr},
      {hello("a.b.example.com"), &wild, nullptr},
      {hello("x.a.b.example.com"), nullptr, "no certificate available for 'x.a.b.example.com'"},
      {hello("dup.test"), &current, nullptr},
      {hello("old.test"), &onlyOld, nullptr},
      {hello(shop.hash), &shop, nullptr},
      {hello("", {}, "127.0.0.9:443"), &addr, nullptr},
      {hello("", {}, "10.9.9.9:443"), nullptr, "no certificate available for '10.9.9.9'"},
      {hello("unknown.test", {"h2", "http/1.1"}), nullptr,
       "no certificate available for 'unknown.test'"},
  };
  RunAsync([&](auto) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      events.clear();
      auto got = co_await cfg->GetCertificate(c.hello);
      if (c.want) {
        EXPECT_TRUE(got) << c.hello.serverName;
        if (got) {
          EXPECT_EQ(got->hash, c.want->hash) << c.hello.serverName;
        }
        EXPECT_EQ(events,
                  (std::vector<std::string>{"tls_handshake_started", "tls_handshake_completed"}));
      } else {
        EXPECT_FALSE(got) << c.hello.serverName;
        if (!got) {
          EXPECT_EQ(got.error().text(), c.error);
        }
        EXPECT_EQ(events, (std::vector<std::string>{"tls_handshake_started"}));
      }
    }
  });
  (void)expired;
}

TEST_F(HandshakeTest, AcmeTlsAlpnGetsTheChallengeCertificateFromCacheOrStore) {
  // An ordinary certificate for the same name is cached too, so getting the challenge one shows
  // that the protocol list decides.
  add({"alpn.test"});
  RunAsync([&](auto) -> asio::awaitable<void> {
    auto challenge = platform::acme::TLSALPN01ChallengeCert("alpn.test", "tok.key");
    Certificate keyed;
    keyed.Tls.Chain = {challenge->der};
    keyed.Tls.Key = challenge->key;
    keyed.Names = {"alpn.test"};
    keyed.hash = "challenge";
    {
      // The block ends the write lock before the first co_await, so it is not held while the
      // coroutine is suspended or GetCertificate runs.
      auto lock = cache->writeLock();
      cache->setKeyedLocked("alpn.test:acme-tls-alpn", keyed);
    }
    // (Named first: GCC 12 mishandles temporaries inside a co_await expression.)
    const std::string record = encodeChallengeInfo({"stored.test", "tok", "tok.key2"});
    const std::string broken = "{not json";
    (void)co_await storage->Store(challengeTokensKey(kCA, "stored.test"), record);
    (void)co_await storage->Store(challengeTokensKey(kCA, "broken.test"), broken);

    events.clear();
    const ClientHello offersBoth = hello("alpn.test", {"h2", "acme-tls/1"});
    auto got = co_await cfg->GetCertificate(offersBoth);
    EXPECT_TRUE(got && got->hash == "challenge");
    // A challenge answer raises no completion event, unlike an ordinary success.
    EXPECT_EQ(events, (std::vector<std::string>{"tls_handshake_started"}));

    const ClientHello fromStore = hello("stored.test", {"acme-tls/1"});
    auto stored = co_await cfg->GetCertificate(fromStore);
    EXPECT_TRUE(stored && stored->Names == std::vector<std::string>{"stored.test"});

    // A missing record and one that does not parse end in the same error.
    const std::vector<std::string> refusedNames{"none.test", "broken.test"};
    for (const auto& name : refusedNames) {
      const ClientHello h = hello(name, {"acme-tls/1"});
      auto refused = co_await cfg->GetCertificate(h);
      EXPECT_FALSE(refused) << name;
      if (!refused) {
        EXPECT_EQ(
            refused.error().text(),
            std::string("no certificate to complete TLS-ALPN challenge for SNI name: ") + name);
      }
    }
  });
}

// The TLS server suspends the handshake while the choice reads the store, then serves the chosen
// certificate and picks "http/1.1" over "h2"; ClientHellos with odd extensions end cleanly.
TEST_F(HandshakeTest, TlsServerServesTheChoiceAndSurvivesOddClientHellos) {
  Certificate shop = add({"shop.example.com"});
  auto settings = cfg->TLSServerSettings();
  ASSERT_TRUE(settings);
  std::vector<std::string> seen;
  auto get = settings->GetCertificate;
  // Replaced before Chooser() is called so that the chooser is built with the recording wrapper.
  // `get` holds the earlier function by value, otherwise the wrapper would call itself.
  settings->GetCertificate = [&seen, get](ClientHello h) {
    seen.push_back(h.serverName);
    return get(std::move(h));
  };
  auto chooser = settings->Chooser();
  auto server = http::Server::New(http::MakeHandler(
      [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; }));
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string record = encodeChallengeInfo({"stored.test", "tok", "tok.key"});
    (void)co_await storage->Store(challengeTokensKey(kCA, "stored.test"), record);
    struct Case {
      std::string sni;
      std::vector<std::string> alpn;
      bool ok;
      std::string protocol;
    };
    const std::vector<Case> cases{
        {"shop.example.com", {"h2", "http/1.1"}, true, "http/1.1"},
        {"stored.test", {"acme-tls/1"}, true, "acme-tls/1"},
        {"unknown.test", {"http/1.1"}, false, ""},
    };
    for (const auto& c : cases) {
      net::Pipe pipe(ex);
      asio::co_spawn(ex, server->ServeTlsConn(pipe.second, chooser), asio::detached);
      auto ctx = net::InsecureClientTlsContext(c.alpn);
      auto tls = co_await net::TlsClient(pipe.first, ctx, c.sni);
      EXPECT_EQ(bool(tls), c.ok) << c.sni;
      if (!tls) continue;
      EXPECT_EQ(net::NegotiatedAlpn(*tls), c.protocol);
      // A borrowed pointer (get0), so it must not be freed. Only the shop certificate is known
      // beforehand and can be compared byte by byte.
      X509* peer = SSL_get0_peer_certificate(tls->tlsHandle());
      EXPECT_TRUE(peer);
      if (peer && c.sni == "shop.example.com") {
        EXPECT_EQ(derOf(peer), shop.Tls.Chain[0]);
      }
      tls->close();
    }

    auto u16 = [](std::size_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
    // Type 0 is server_name, 16 is ALPN and 21 is padding. A correct server_name for a.b has list
    // length 6: one type byte, two length bytes and three name bytes. The padded row is well
    // formed but names a host without a certificate.
    const std::vector<std::vector<std::pair<int, std::string>>> odd{
        {{0, u16(0xFFFF) + std::string("\0", 1) + u16(3) + "a.b"}},  // list longer than sent
        {{0, u16(6) + std::string("\0", 1) + u16(0x4000) + "a.b"}},  // name longer than sent
        {{0, u16(6) + std::string("\x05", 1) + u16(3) + "a.b"}},     // not a host name
        {{16, u16(4) + std::string("\x09", 1) + "h2x"}},             // protocol past the end
        {{21, std::string(16000, '\0')}, {0, u16(6) + std::string("\0", 1) + u16(3) + "x.y"}},
        {},
    };
    for (const auto& exts : odd) {
      net::Pipe pipe(ex);
      asio::co_spawn(ex, server->ServeTlsConn(pipe.second, chooser), asio::detached);
      std::string record = clientHelloRecord(exts);
      co_await asio::async_write(pipe.first, asio::buffer(record), tuple);
      std::string answer(64 * 1024, '\0');
      std::size_t total = 0;
      for (;;) {
        auto [ec, n] = co_await pipe.first.async_read_some(asio::buffer(answer), tuple);
        total += n;
        if (ec) break;
      }
      // The server answers with an alert at most and closes; it never serves a certificate.
      EXPECT_LT(total, 64u);
    }
  });
  EXPECT_EQ(seen[0], "shop.example.com");
  EXPECT_EQ(seen[1], "stored.test");
}

}  // namespace
}  // namespace quelt::pellory::testing
