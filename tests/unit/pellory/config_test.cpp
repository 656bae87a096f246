#include "pellory/config.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "pellory/cache.h"
#include "pellory/filestorage.h"
#include "pellory/keys.h"
#include "pellory/ocsp.h"
#include "pellory_support.h"
#include "support/file_util.h"
#include "support/http_test_server.h"

namespace quelt::pellory::testing {
namespace {

namespace fs = std::filesystem;
using quelt::testing::ModeOf;
using quelt::testing::ReadAll;
constexpr auto kDay = std::chrono::hours(24);

// (A braced list inside co_await trips GCC 12, so name lists are made by a call.)
template <class... S>
std::vector<std::string> names(S... s) {
  std::vector<std::string> v;
  (v.emplace_back(s), ...);
  return v;
}

// A configuration on a store in a temporary folder, with the local-CA issuer, a manual clock, a
// job manager of its own and a cache without a running maintenance task.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = NewManualClock();
  std::shared_ptr<LocalIssuer> issuer = std::make_shared<LocalIssuer>(clock);
  std::unique_ptr<jobManager> jobs;
  std::shared_ptr<Cache> cache;
  ConfigPtr cfg;
  std::mutex eventsMu;
  std::vector<std::string> events;
  LogCapture log;

  void setUp(const asio::any_io_executor& ex, std::shared_ptr<Storage> storage = nullptr) {
    jobs = std::make_unique<jobManager>(ex, 1000);
    CacheOptions o;
    o.GetConfigForCert = [this](const Certificate&) -> Result<ConfigPtr> { return cfg; };
    o.Clock = clock;
    o.Executor = ex;
    cache = std::make_shared<Cache>(o);
    Config c;
    c.Issuer = issuer;
    c.Storage = storage ? storage : std::make_shared<FileStorage>(dir.path(), clock);
    c.Clock = clock;
    c.JobManager = jobs.get();
    c.OnEvent = [this](const std::string& e, const std::any& data) {
      std::lock_guard lock(eventsMu);
      if (auto* name = std::any_cast<std::string>(&data)) {
        events.push_back(e + " " + *name);
      } else if (auto* names = std::any_cast<std::vector<std::string>>(&data)) {
        events.push_back(e + " " + namesText(*names));
      }
    };
    cfg = New(cache, c);
  }

  fs::path site(const std::string& name, const std::string& ext) {
    return dir.path() / "certificates" / "local-ca" / name / (name + ext);
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(eventsMu);
    return std::exchange(events, {});
  }
  std::vector<std::string> cachedHashes(const std::string& name) {
    std::vector<std::string> out;
    for (auto& c : cache->getAllMatchingCerts(name)) out.push_back(c.hash);
    return out;
  }
  // Runs the queued jobs to their end, moving the clock past every wait they make.
  asio::awaitable<void> drain() {
    while (co_await Yield(), jobs->Has("obtain_a.test") || jobs->Has("renew_a.test") ||
                                 jobs->Has("replace_revoked_a.test")) {
      if (clock->Sleepers() > 1) clock->AdvanceToNextSleeper();
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await jobs->Drain();
  }
};

TEST_F(ConfigTest, ObtainIsQueuedOncePerNameAndStoresTheCertificate) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    issuer->hold = true;
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    EXPECT_TRUE(jobs->Has("obtain_a.test"));
    EXPECT_TRUE(co_await Eventually([&] { return issuer->calls == 1; }));
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    issuer->hold = false;
    co_await drain();
    EXPECT_EQ(issuer->calls, 1);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"cert_obtained a.test", "cached_managed_cert [a.test]"}));
    EXPECT_EQ(cachedHashes("a.test").size(), 1u);

    for (const char* ext : {".crt", ".key", ".json"}) EXPECT_EQ(ModeOf(site("a.test", ext)), 0600u);
    EXPECT_EQ(ModeOf(site("a.test", ".crt").parent_path()), 0700u);
    EXPECT_EQ(ReadAll(site("a.test", ".json")),
              "{\n\t\"sans\": [\n\t\t\"a.test\"\n\t],\n\t\"issuer_data\": {\n\t\t\"domain\": "
              "\"a.test\"\n\t}\n}");
    EXPECT_EQ(ReadAll(site("a.test", ".key")).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "locks" / "cert_acme_a.test_local-ca.lock"));
    EXPECT_TRUE(log.has("[INFO][a.test] Obtain: Lock acquired; proceeding..."));

    // Stored and not due: managing it again only loads it.
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    EXPECT_FALSE(jobs->Has("obtain_a.test") || jobs->Has("renew_a.test"));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"cached_managed_cert [a.test]"}));
    EXPECT_EQ(cachedHashes("a.test").size(), 1u);
  });
}

TEST_F(ConfigTest, RenewsWhenDueAndNotBeforeKeepingTheKey) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "failed: co_await cfg->ManageSync(names(\"a.test\"))";
      co_return;
    }
    const std::string key = ReadAll(site("a.test", ".key"));
    const std::string firstCert = ReadAll(site("a.test", ".crt"));
    const auto firstHash = cachedHashes("a.test");
    takeEvents();

    clock->Advance(59 * kDay);
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    EXPECT_FALSE(jobs->Has("renew_a.test"));
    EXPECT_EQ(issuer->calls, 1);

    clock->Advance(2 * kDay);
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    EXPECT_TRUE(jobs->Has("renew_a.test"));
    co_await drain();
    EXPECT_EQ(issuer->calls, 2);
    EXPECT_EQ(ReadAll(site("a.test", ".key")), key);
    EXPECT_NE(ReadAll(site("a.test", ".crt")), firstCert);
    auto now = cachedHashes("a.test");
    if (!((now.size()) == (1u))) {
      ADD_FAILURE() << "failed: now.size(), 1u";
      co_return;
    }
    EXPECT_NE(now, firstHash);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{"cached_managed_cert [a.test]",
                                        "cached_managed_cert [a.test]", "cert_renewed a.test"}));
  });
}

TEST_F(ConfigTest, CertificateRenewedByAnotherProcessIsReloadedWithoutAnOrder) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "failed: co_await cfg->ManageSync(names(\"a.test\"))";
      co_return;
    }
    const auto oldHash = cachedHashes("a.test");
    clock->Advance(61 * kDay);

    // The other process: its own store object on the same folder, its own issuer.
    auto otherIssuer = std::make_shared<LocalIssuer>(clock);
    Config o;
    o.Issuer = otherIssuer;
    o.Storage = std::make_shared<FileStorage>(dir.path(), clock);
    o.Clock = clock;
    o.JobManager = jobs.get();
    CacheOptions co;
    co.GetConfigForCert = [](const Certificate&) -> Result<ConfigPtr> { return ConfigPtr(); };
    co.Clock = clock;
    co.Executor = ex;
    auto other = New(std::make_shared<Cache>(co), o);
    if (!(co_await other->RenewCert(Context::Background(), "a.test", true))) {
      ADD_FAILURE() << "failed: co_await other->RenewCert(Context::Background(), \"a.test\", true)";
      co_return;
    }
    EXPECT_EQ(otherIssuer->calls, 1);

    // Our renewal job, had it been queued, finds the renewal inside the lock.
    if (!(co_await cfg->RenewCert(Context::Background(), "a.test", true))) {
      ADD_FAILURE() << "failed: co_await cfg->RenewCert(Context::Background(), \"a.test\", true)";
      co_return;
    }
    EXPECT_EQ(issuer->calls, 1);
    EXPECT_TRUE(log.has("[INFO][a.test] Renew: Certificate appears to have been renewed already"));

    // Maintenance sees the cached copy due and the stored one fresh: it reloads.
    takeEvents();
    if (!(co_await cache->RenewManagedCertificates(Context::Background()))) {
      ADD_FAILURE() << "failed: co_await cache->RenewManagedCertificates(Context::Background())";
      co_return;
    }
    EXPECT_FALSE(jobs->Has("renew_a.test"));
    EXPECT_EQ(issuer->calls, 1);
    auto now = cachedHashes("a.test");
    if (!((now.size()) == (1u))) {
      ADD_FAILURE() << "failed: now.size(), 1u";
      co_return;
    }
    EXPECT_NE(now, oldHash);
    EXPECT_TRUE(log.has("but is already renewed in storage; reloading stored certificate"));
    // Nothing due any more: the next pass does nothing.
    if (!(co_await cache->RenewManagedCertificates(Context::Background()))) {
      ADD_FAILURE() << "failed: co_await cache->RenewManagedCertificates(Context::Background())";
      co_return;
    }
    EXPECT_FALSE(jobs->Has("renew_a.test"));
  });
}

TEST_F(ConfigTest, MaintenanceQueuesRenewalsOfDueCertificatesEveryInterval) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "failed: co_await cfg->ManageSync(names(\"a.test\"))";
      co_return;
    }
    clock->Advance(61 * kDay);
    cache->start();
    if (!(co_await Eventually([&] { return clock->Sleepers() == 1; }))) {
      ADD_FAILURE() << "failed: co_await Eventually([&] { return clock->Sleepers() == 1; })";
      co_return;
    }
    clock->Advance(9min);
    co_await Yield(5);
    EXPECT_EQ(issuer->calls, 1);
    clock->Advance(1min);
    EXPECT_TRUE(co_await Eventually([&] { return issuer->calls == 2; }));
    co_await drain();
    EXPECT_TRUE(log.has("Maintenance routine: certificate expires in"));
    cache->Stop();
    EXPECT_TRUE(co_await Eventually([&] { return log.has("Stopped certificate maintenance"); }));
  });
}

// An OCSP responder on loopback for the certificates of one CA: "good" for two days from the
// clock's now, unless the serial is marked revoked; it notes the serials it is asked about. One
// request per connection, so the client keeps no connection of this test's executor.
class OCSPResponder {
 public:
  struct State {
    State(LocalCA* a, ClockPtr c) : ca(a), clock(std::move(c)) {}
    LocalCA* ca;
    ClockPtr clock;
    std::set<long> revoked;
    std::vector<long> asked;
    std::atomic<bool> hang{false};  // requests are read and noted, answers wait while set
  };

  OCSPResponder(asio::any_io_executor ex, LocalCA& ca, ClockPtr clock)
      : state_(std::make_shared<State>(&ca, std::move(clock))),
        server_(ex, [st = state_](quelt::testing::Stream s, int) { return serve(st, s); }) {}

  std::string aia() const {
    return "OCSP;URI:http://127.0.0.1:" + std::to_string(server_.port()) + "/ocsp";
  }
  State& state() { return *state_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<State> st, quelt::testing::Stream s) {
    boost::beast::flat_buffer buf;
    auto req = co_await quelt::testing::ReadRequest(s, buf);
    if (!req) co_return;
    const std::string der = answer(*st, req->body());
    for (asio::steady_timer t(co_await asio::this_coro::executor); st->hang;) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await quelt::testing::WriteAll(s, quelt::testing::Reply(200, der, "Connection: close\r\n"));
  }

  static std::string answer(State& st, const std::string& request) {
    const auto* p = reinterpret_cast<const unsigned char*>(request.data());
    std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(
        d2i_OCSP_REQUEST(nullptr, &p, long(request.size())), OCSP_REQUEST_free);
    if (!req || OCSP_request_onereq_count(req.get()) != 1) return "";
    OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
    ASN1_INTEGER* serialField = nullptr;
    OCSP_id_get0_info(nullptr, nullptr, nullptr, &serialField, id);
    const long serial = ASN1_INTEGER_get(serialField);
    st.asked.push_back(serial);
    const bool revoked = st.revoked.count(serial) > 0;
    const std::time_t now = std::chrono::system_clock::to_time_t(st.clock->Now());
    ASN1_TIME* thisT = ASN1_TIME_set(nullptr, now);
    ASN1_TIME* nextT = ASN1_TIME_set(nullptr, now + 48 * 3600);
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    OCSP_basic_add1_status(basic, id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                           0, revoked ? thisT : nullptr, thisT, nextT);
    OCSP_basic_sign(basic, st.ca->cert(), st.ca->key(), EVP_sha256(), nullptr, OCSP_NOCERTS);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int n = i2d_OCSP_RESPONSE(resp, &der);
    std::string out(reinterpret_cast<char*>(der), std::size_t(n > 0 ? n : 0));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(basic);
    ASN1_TIME_free(thisT);
    ASN1_TIME_free(nextT);
    return out;
  }

  std::shared_ptr<State> state_;
  quelt::testing::TestServer server_;
};

long serialOf(const Certificate& cert) {
  return cert.Tls.Leaf ? ASN1_INTEGER_get(X509_get_serialNumber(cert.Tls.Leaf.get())) : -1;
}

// The hourly OCSP pass, driven directly: a staple past half its validity is fetched anew and
// installed, a fresh one is kept without asking the responder, and a certificate the responder
// calls revoked is replaced, in a job of its own and with a new key, by a new one.
TEST_F(ConfigTest, OCSPPassRefreshesStaleStaplesAndReplacesRevokedCertificates) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    OCSPResponder responder(ex, issuer->ca, clock);
    issuer->ca.aia = responder.aia();
    auto& asked = responder.state().asked;
    auto only = [&](const char* name) {
      auto all = cache->getAllMatchingCerts(name);
      EXPECT_EQ(all.size(), 1u) << name;
      return all.empty() ? Certificate() : all.front();
    };
    // Staples come after the certificate is cached.
    auto stapled = [&](const char* name) {
      return Eventually([this, name] {
        auto all = cache->getAllMatchingCerts(name);
        return all.size() == 1 && all.front().ocsp.has_value();
      });
    };

    if (!(co_await cfg->ManageSync(names("a.test"))) || !(co_await stapled("a.test"))) {
      ADD_FAILURE() << "obtaining and stapling a.test failed";
      co_return;
    }
    clock->Advance(30h);  // a.test's staple is now past half its two days
    if (!(co_await cfg->ManageSync(names("b.test"))) || !(co_await stapled("b.test"))) {
      ADD_FAILURE() << "obtaining and stapling b.test failed";
      co_return;
    }
    const Certificate a0 = only("a.test"), b0 = only("b.test");
    if (!a0.ocsp || !b0.ocsp) {
      ADD_FAILURE() << "certificates were not stapled when cached";
      co_return;
    }
    EXPECT_FALSE(freshOCSP(*a0.ocsp, clock->Now()));
    EXPECT_TRUE(freshOCSP(*b0.ocsp, clock->Now()));

    asked.clear();
    co_await cache->updateOCSPStaples(Context::Background());
    EXPECT_EQ(asked, std::vector<long>{serialOf(a0)});
    const Certificate a1 = only("a.test"), b1 = only("b.test");
    EXPECT_EQ(a1.hash, a0.hash);
    EXPECT_NE(a1.Tls.OCSPStaple, a0.Tls.OCSPStaple);
    EXPECT_TRUE(a1.ocsp && freshOCSP(*a1.ocsp, clock->Now()));
    EXPECT_EQ(b1.Tls.OCSPStaple, b0.Tls.OCSPStaple);
    EXPECT_TRUE(log.has("[INFO] Advancing OCSP staple for [a.test]"));
    EXPECT_EQ(issuer->calls, 2);

    // Both staples are stale again; the CA has revoked a.test's certificate meanwhile, and is
    // out of reach at the first try of the replacement: the pass does not wait for its retry.
    responder.state().revoked.insert(serialOf(a0));
    const std::string revokedKey = ReadAll(site("a.test", ".key"));
    clock->Advance(30h);
    asked.clear();
    takeEvents();
    issuer->failFirst = 1;
    co_await cache->updateOCSPStaples(Context::Background());
    EXPECT_TRUE(co_await Eventually([&] { return issuer->calls == 3; }));
    EXPECT_TRUE(jobs->Has("replace_revoked_a.test"));
    co_await drain();
    EXPECT_EQ(issuer->calls, 4);
    EXPECT_NE(ReadAll(site("a.test", ".key")), revokedKey);
    EXPECT_TRUE(co_await stapled("a.test"));
    const Certificate a2 = only("a.test"), b2 = only("b.test");
    EXPECT_NE(a2.hash, a0.hash);
    EXPECT_NE(serialOf(a2), serialOf(a0));
    EXPECT_TRUE(a2.managed);
    EXPECT_TRUE(a2.ocsp && a2.ocsp->status == OCSPResponse::Status::Good);
    EXPECT_EQ(cache->getAllCerts().size(), 2u);
    EXPECT_NE(b2.Tls.OCSPStaple, b1.Tls.OCSPStaple);
    EXPECT_EQ(std::set<long>(asked.begin(), asked.end()),
              (std::set<long>{serialOf(a0), serialOf(b0), serialOf(a2)}));
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"cert_renewed a.test"});
    EXPECT_TRUE(log.has("[INFO] OCSP status for managed certificate [a.test]"));
  });
}

// A responder that takes the request and never answers: the stored certificate is cached and
// served at once, and the staple is attached when the answer comes.
TEST_F(ConfigTest, CertificateIsCachedAtOnceWhileTheResponderHangs) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    OCSPResponder responder(ex, issuer->ca, clock);
    issuer->ca.aia = responder.aia();
    responder.state().hang = true;
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "obtaining a.test failed";
      co_return;
    }
    auto cached = cache->getAllMatchingCerts("a.test");
    EXPECT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached.empty() || !cached.front().ocsp);
    EXPECT_TRUE(co_await Eventually([&] { return responder.state().asked.size() == 1; }));
    responder.state().hang = false;
    EXPECT_TRUE(co_await Eventually([&] {
      auto all = cache->getAllMatchingCerts("a.test");
      return all.size() == 1 && all.front().ocsp && !all.front().Tls.OCSPStaple.empty();
    }));
  });
}

// A store that cannot write metadata once told so (a full disk, an I/O error, a read-only file).
class MetadataFailingStore : public FileStorage {
 public:
  using FileStorage::FileStorage;
  std::atomic<bool> failMetadata{false};
  asio::awaitable<Result<void>> Store(std::string key, std::string value) override {
    if (failMetadata && key.ends_with(".json")) co_return Error("write: input/output error");
    co_return co_await FileStorage::Store(std::move(key), std::move(value));
  }
};

TEST_F(ConfigTest, FailedRenewalSaveLeavesTheCertificateInUse) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto store = std::make_shared<MetadataFailingStore>(dir.path(), clock);
    setUp(ex, store);
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "obtaining a.test failed";
      co_return;
    }
    std::map<std::string, std::string> before;
    for (const char* ext : {".crt", ".key", ".json"}) before[ext] = ReadAll(site("a.test", ext));
    clock->Advance(61 * kDay);
    store->failMetadata = true;
    auto r = co_await cfg->RenewCert(Context::Background(), "a.test", true);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().text().find("Renew: saving assets"), std::string::npos);
    }
    EXPECT_EQ(issuer->calls, 2);
    for (auto& [ext, text] : before) EXPECT_EQ(ReadAll(site("a.test", ext)), text) << ext;
    // As after a restart: the store still gives the certificate.
    EXPECT_TRUE(co_await cfg->CacheManagedCertificate("a.test"));
  });
}

// What the CA sends is checked before anything is stored or reported: a certificate for other
// names, with a chain of another CA or out of its validity is refused with the check that
// refused it, and the background order retries on the schedule. The leaf alone, or one that
// starts a few seconds ahead of our clock, is stored and served.
TEST_F(ConfigTest, IssuedCertificateMustNameTheOrderBeCurrentAndChainToItsIssuer) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    LocalCA stranger;
    LocalCA& ca = issuer->ca;
    const std::vector<std::string> evil{"evil.example"}, more{"a.test", "b.test"};
    auto leafOnly = [&ca](const std::string& pem) {
      return pem.substr(0, pem.size() - ca.pem().size());
    };
    using Forge = std::function<std::string(const CertificateRequest&, WallTime)>;
    struct Case {
      const char* what;
      Forge forge;
      const char* refusal;  // empty: taken
    } cases[] = {
        {"another name",
         [&](const CertificateRequest& csr, WallTime now) {
           return ca.Sign(csr, now, now + kDay, "", &evil);
         },
         "issued certificate refused: it does not name a.test"},
        {"another name in the common name only",
         [&](const CertificateRequest& csr, WallTime now) {
           const std::vector<std::string> none{"c.test"};
           return ca.Sign(csr, now, now + kDay, "a.test", &none);
         },
         "issued certificate refused: it does not name a.test"},
        {"a chain of another CA",
         [&](const CertificateRequest& csr, WallTime now) {
           return leafOnly(ca.Sign(csr, now, now + kDay)) + stranger.pem();
         },
         "issued certificate refused: the chain does not verify to the certificate's issuer"},
        {"expired yesterday",
         [&](const CertificateRequest& csr, WallTime now) {
           return ca.Sign(csr, now - 2 * kDay, now - kDay);
         },
         "issued certificate refused: it has expired"},
        {"valid from tomorrow",
         [&](const CertificateRequest& csr, WallTime now) {
           return ca.Sign(csr, now + kDay, now + 2 * kDay);
         },
         "issued certificate refused: it is not valid yet"},
        {"more names than ordered",
         [&](const CertificateRequest& csr, WallTime now) {
           return ca.Sign(csr, now, now + kDay, "", &more);
         },
         ""},
        {"the leaf alone",
         [&](const CertificateRequest& csr, WallTime now) {
           return leafOnly(ca.Sign(csr, now, now + kDay));
         },
         ""},
        {"valid from 5 s ahead",
         [&](const CertificateRequest& csr, WallTime now) {
           return ca.Sign(csr, now + 5s, now + kDay);
         },
         ""},
    };
    for (const auto& c : cases) {
      issuer->forge = c.forge;
      auto r = co_await cfg->ObtainCert(Context::Background(), "a.test", true);
      if (!*c.refusal) {
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text());
        EXPECT_TRUE(fs::exists(site("a.test", ".crt"))) << c.what;
        auto served = co_await cfg->CacheManagedCertificate("a.test");
        EXPECT_TRUE(served) << c.what << ": " << (served ? "" : served.error().text());
        if (served) {
          EXPECT_EQ(cachedHashes("a.test"), std::vector<std::string>{served->hash}) << c.what;
          auto lock = cache->writeLock();
          cache->removeCertificateLocked(*served);
        }
        fs::remove_all(site("a.test", ".crt").parent_path());
        continue;
      }
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << r.error().text();
      }
      EXPECT_FALSE(fs::exists(site("a.test", ".crt"))) << c.what;
      EXPECT_FALSE(fs::exists(site("a.test", ".json"))) << c.what;
    }
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{
                                "cert_obtained a.test", "cached_managed_cert [a.test b.test]",
                                "cert_obtained a.test", "cached_managed_cert [a.test]",
                                "cert_obtained a.test", "cached_managed_cert [a.test]"}));

    // In the background the refusal is logged and the order tried again a minute later.
    issuer->forge = [&](const CertificateRequest& csr, WallTime now) {
      if (issuer->calls == int(std::size(cases)) + 1)
        return ca.Sign(csr, now, now + kDay, "", &evil);
      return ca.Sign(csr, now, now + kDay);
    };
    fs::remove_all(site("a.test", ".crt").parent_path());
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    co_await drain();
    EXPECT_EQ(issuer->calls, int(std::size(cases)) + 2);
    EXPECT_TRUE(
        log.has("[ERROR] attempt 1: [a.test] Obtain: issued certificate refused: it does "
                "not name a.test - retrying in 1m0s"));
    EXPECT_TRUE(fs::exists(site("a.test", ".json")));
  });
}

// A name its holder gave up (the rule was deleted) while its order keeps failing: the retry
// that comes next ends the job instead of ordering again.
TEST_F(ConfigTest, NameNoLongerWantedIsNotOrderedAgain) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    std::atomic<bool> wanted{true};
    cfg->Wanted = [&wanted](const std::string&) { return wanted.load(); };
    issuer->failWith = "CA says no";
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    EXPECT_TRUE(co_await Eventually([&] { return issuer->calls == 1; }));
    wanted = false;
    co_await drain();
    EXPECT_EQ(issuer->calls, 1);
    EXPECT_FALSE(jobs->Has("obtain_a.test"));
    EXPECT_TRUE(log.has("not managed any more: no rule holds the name"));
  });
}

// The longest valid name (253 characters) gets its certificate: the site folder, its files and
// the lock file take a shortened form of it, the same on every run.
TEST_F(ConfigTest, LongestNamesGetCertificates) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    const std::string label(63, 'x');
    const std::string name = label + "." + label + "." + label + "." + std::string(61, 'y');
    EXPECT_EQ(name.size(), 253u);
    auto r = co_await cfg->ManageSync(names(name));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    const fs::path crt = dir.path() / KeyBuilder::SiteCert("local-ca", name);
    EXPECT_TRUE(fs::exists(crt)) << crt;
    EXPECT_LE(crt.filename().string().size(), 255u);
    EXPECT_EQ(cache->getAllMatchingCerts(name).size(), 1u);
    // A later run finds it where this one put it.
    auto again = co_await cfg->CacheManagedCertificate(name);
    EXPECT_TRUE(again) << (again ? "" : again.error().text());
    EXPECT_EQ(issuer->calls, 1);
  });
}

TEST_F(ConfigTest, BackgroundObtainRetriesOnTheSchedule) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    issuer->failFirst = 2;
    const MonoTime start = clock->Monotonic();
    EXPECT_TRUE(co_await cfg->ManageAsync(Context::Background(), names("a.test")));
    co_await drain();
    EXPECT_EQ(issuer->calls, 3);
    // 1 minute, then 2 minutes (the lock refresher's 5 s naps pass along the way).
    EXPECT_GE(clock->Monotonic() - start, Duration(3min));
    EXPECT_LT(clock->Monotonic() - start, Duration(3min + 10s));
    EXPECT_TRUE(fs::exists(site("a.test", ".crt")));
    EXPECT_TRUE(log.has("[ERROR] attempt 1: [a.test] Obtain: CA unavailable - retrying in 1m0s"));
  });
}

TEST_F(ConfigTest, ManageSyncStopsAtTheFirstNameThatFails) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    issuer->failWith = "CA says no";
    auto r = co_await cfg->ManageSync(names("a.test", "b.test"));
    if ((r)) {
      ADD_FAILURE() << "failed: r";
      co_return;
    }
    EXPECT_EQ(r.error().text(), "a.test: obtaining certificate: [a.test] Obtain: CA says no");
    EXPECT_EQ(issuer->calls, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "locks" / "cert_acme_a.test_local-ca.lock"));
    EXPECT_FALSE(fs::exists(site("a.test", ".crt")));
  });
}

TEST_F(ConfigTest, UnusableStoredOrIssuedCertificatesAreNeverServed) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "failed: co_await cfg->ManageSync(names(\"a.test\"))";
      co_return;
    }
    // A truncated file in the store: an error for the caller, no job, nothing cached anew.
    std::string crt = ReadAll(site("a.test", ".crt"));
    quelt::testing::WriteAll(site("a.test", ".crt"), crt.substr(0, crt.size() / 4));
    auto r = co_await cfg->ManageAsync(Context::Background(), names("a.test"));
    if ((r)) {
      ADD_FAILURE() << "failed: r";
      co_return;
    }
    EXPECT_EQ(r.error().text().rfind("a.test: caching certificate: ", 0), 0u) << r.error().text();
    EXPECT_FALSE(jobs->Has("obtain_a.test") || jobs->Has("renew_a.test"));

    // An issuer that hands back a certificate for another key: refused, nothing stored.
    class WrongKeyIssuer : public LocalIssuer {
     public:
      using LocalIssuer::LocalIssuer;
      asio::awaitable<Result<IssuedCertificate>> Issue(Context c, CertificateRequest) override {
        auto key = StandardKeyGenerator(P256).GenerateKey();
        std::vector<std::string> other{"b.test"};
        auto csr = generateCSR(*key, other, false);
        co_return co_await LocalIssuer::Issue(c, *csr);
      }
    };
    cfg->Issuer = std::make_shared<WrongKeyIssuer>(clock);
    auto b = co_await cfg->ManageSync(names("b.test"));
    if ((b)) {
      ADD_FAILURE() << "failed: b";
      co_return;
    }
    EXPECT_NE(b.error().text().find("issued certificate is unusable"), std::string::npos)
        << b.error().text();
    EXPECT_FALSE(fs::exists(site("b.test", ".crt")));
  });
}

// A store whose reads come back changed.
class CorruptingStore : public FileStorage {
 public:
  using FileStorage::FileStorage;
  asio::awaitable<Result<std::string>> Load(std::string key) override {
    auto r = co_await FileStorage::Load(std::move(key));
    if (r) r->resize(3);
    co_return r;
  }
};

TEST_F(ConfigTest, StorageCheckCatchesAStoreThatDoesNotReturnWhatItStored) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex, std::make_shared<CorruptingStore>(dir.path(), clock));
    auto r = co_await cfg->ObtainCert(Context::Background(), "a.test", true);
    if ((r)) {
      ADD_FAILURE() << "failed: r";
      co_return;
    }
    EXPECT_EQ(r.error().text(),
              "failed storage check: load yielded different value than was stored; expected 10240 "
              "bytes, got 3 bytes of differing elements - storage is probably misconfigured");
    EXPECT_EQ(issuer->calls, 0);
    // The test key is gone again.
    for (auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind("rw_test_", 0), std::string::npos);
  });
}

TEST_F(ConfigTest, OnDemandNamesOnlyJoinTheWhitelist) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    cfg->OnDemand = std::make_shared<OnDemandConfig>();
    EXPECT_TRUE(
        co_await cfg->ManageAsync(Context::Background(), names("example.com", "Example.com")));
    EXPECT_EQ(cfg->OnDemand->hostWhitelist, (std::vector<std::string>{"example.com"}));
    EXPECT_FALSE(jobs->Has("obtain_example.com"));
    EXPECT_EQ(issuer->calls, 0);
  });
}

class RecordingRevoker : public Revoker {
 public:
  asio::awaitable<Result<void>> Revoke(Context, CertificateResource res) override {
    revoked.push_back(res.SANs);
    co_return platform::ok();
  }
  std::vector<std::vector<std::string>> revoked;
};

TEST_F(ConfigTest, RevokeTellsTheRevokerAndDeletesTheFiles) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    setUp(ex);
    auto revoker = std::make_shared<RecordingRevoker>();
    cfg->Revoker = revoker;
    if (!(co_await cfg->ManageSync(names("a.test")))) {
      ADD_FAILURE() << "failed: co_await cfg->ManageSync(names(\"a.test\"))";
      co_return;
    }
    takeEvents();
    if (!(co_await cfg->RevokeCert(Context::Background(), "a.test", false))) {
      ADD_FAILURE() << "failed: co_await cfg->RevokeCert(Context::Background(), \"a.test\", false)";
      co_return;
    }
    EXPECT_EQ(revoker->revoked, (std::vector<std::vector<std::string>>{{"a.test"}}));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"cert_revoked a.test"}));
    for (const char* ext : {".crt", ".key", ".json"}) EXPECT_FALSE(fs::exists(site("a.test", ext)));
    EXPECT_TRUE(
        IsNotExist((co_await cfg->RevokeCert(Context::Background(), "a.test", false)).error()));
  });
}

TEST(ConfigParts, NamesKeySortsAndTruncates) {
  CertificateResource r;
  r.SANs = {"b.example", "a.example"};
  EXPECT_EQ(r.NamesKey(), "a.example,b.example");
  r.SANs = {std::string(3000, 'x')};
  std::string key = r.NamesKey();
  EXPECT_EQ(key.size(), 1024u);
  EXPECT_EQ(key, std::string(1018, 'x') + "_trunc");
}

TEST(ConfigParts, HostTests) {
  struct Case {
    const char* addr;
    bool loopback, internal;
  } cases[] = {
      {"172.31.255.255:443", false, true}, {"172.32.0.1", false, false},
      {"example.com", false, false},       {"[::1]:80", true, false},
      {"localhost:8080", true, false},     {"127.0.0.2", true, false},
      {"10.1.2.3:1", false, true},         {"192.168.0.1", false, true},
      {"[fd00::1]:443", false, true},      {"::1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopback(c.addr), c.loopback) << c.addr;
    EXPECT_EQ(isInternal(c.addr), c.internal) << c.addr;
  }
  EXPECT_EQ(hostOnly("[::1]:80"), "::1");
  EXPECT_EQ(hostOnly("a.test"), "a.test");
}

TEST(ConfigParts, DefaultsAndTlsSettings) {
  ::setenv("XDG_DATA_HOME", "/data/share", 1);
  EXPECT_EQ(dataDir(), fs::path("/data/share/pellory"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(dataDir(), fs::path("/home/u/.local/share/pellory"));

  Config& d = Default();
  EXPECT_DOUBLE_EQ(d.RenewalWindowRatio, 1.0 / 3.0);
  auto gen = std::dynamic_pointer_cast<StandardKeyGenerator>(d.KeySource);
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->Type, P256);
  EXPECT_THROW(New(nullptr, Config()), std::logic_error);

  auto tls = Default().TLSConfig();
  ASSERT_TRUE(tls);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*tls)->native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace quelt::pellory::testing
