#include "quelt/modules/acme/acme.h"

#include <any>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "pellory/acmemanager.h"
#include "pellory/async.h"
#include "pellory/filestorage.h"
#include "platform/ascii.h"
#include "quelt/configuration.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::acme {
namespace asio = boost::asio;
namespace {

struct Facade {
  std::mutex cmMutex;  // before caMutex, never after
  pellory::ConfigPtr cm;
  std::shared_ptr<pellory::ACMEManager> acmeManager;
  std::vector<std::string> acmeHosts;
  // The holds that Add gave out and that are still alive, by name. Its own lock: the manager
  // asks from inside its jobs, which Add may start while it holds cmMutex.
  std::mutex heldMu;
  std::map<std::string, int> held;
  // Ends every background job of the manager: the re-manage loop, each Add's hand-over, and the
  // obtain and renew jobs those queue (their retry waits and store locks included).
  pellory::Context stop = pellory::Context::WithCancel();
  // The facade's own tasks, so Stop can wait for them; the manager's jobs run on its job manager.
  pellory::jobManager tasks{pellory::BackgroundExecutor(), 1000};
  std::uint64_t nextTask = 0;
  std::atomic<bool> staging{false};

  std::mutex caMutex;
  std::map<std::string, bool> certsAvailable;
};

Facade& facade() {
  static Facade f;
  return f;
}

void onEvent(const std::string& event, const std::any& data) {
  auto& f = facade();
  std::lock_guard lock(f.caMutex);
  if (event == "cert_obtained" || event == "cached_managed_cert") {
    if (const auto* names = std::any_cast<std::vector<std::string>>(&data))
      for (const auto& n : *names) f.certsAvailable[n] = true;
    else if (const auto* name = std::any_cast<std::string>(&data))
      f.certsAvailable[*name] = true;
  }
  trace::Infof("[pellory] certificate event loop, state: %s", event);
}

// Runs `job` as a task of the facade (called with cmMutex held).
void startTask(Facade& f, pellory::Job job) {
  f.tasks.Submit("task_" + std::to_string(++f.nextTask), std::move(job));
}

asio::awaitable<Result<void>> manageAsync(pellory::ConfigPtr cm, pellory::Context stop,
                                          std::vector<std::string> names) {
  // Failures reach the facade only as events and the manager's own log lines.
  (void)co_await cm->ManageAsync(std::move(stop), std::move(names));
  co_return platform::ok();
}

// Every 12 hours the domains are handed over again, each name once however often it was added
// (a reconnecting tunnel adds its domains each time).
asio::awaitable<Result<void>> manageLECerts(pellory::ConfigPtr cm, pellory::Context stop) {
  for (;;) {
    if (!co_await cm->Clock->Sleep(kRemanageInterval, stop)) co_return platform::ok();
    std::vector<std::string> names;
    {
      auto& f = facade();
      std::lock_guard lock(f.cmMutex);
      std::set<std::string> seen;
      for (const auto& h : f.acmeHosts)
        if (Held(h) && seen.insert(h).second) names.push_back(h);
    }
    (void)co_await cm->ManageAsync(stop, std::move(names));
  }
}

class acmeHandler final : public platform::http::Handler {
 public:
  explicit acmeHandler(std::shared_ptr<pellory::ACMEManager> am) : am_(std::move(am)) {}
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                  platform::http::Request& r) override {
    (void)co_await am_->HandleHTTPChallenge(w, r);
  }

 private:
  std::shared_ptr<pellory::ACMEManager> am_;
};

}  // namespace

void SetStaging(bool staging) {
  facade().staging = staging;
}

bool Staging() {
  return facade().staging;
}

void Init() {
  auto& f = facade();
  std::lock_guard lock(f.cmMutex);
  if (f.cm) return;
  const auto store = std::filesystem::path(configuration().DirPath) / "certs";
  auto cm = pellory::NewDefault();
  cm->Storage = std::make_shared<pellory::FileStorage>(store.string());
  cm->OnEvent = onEvent;
  cm->Wanted = Held;
  // The CA directories can be pointed elsewhere (QUELT_ACME_CA, QUELT_ACME_TEST_CA).
  const auto& defaults = pellory::DefaultACME();
  pellory::ACMEManager tmpl;
  tmpl.CA = f.staging ? defaults.TestCA : defaults.CA;
  tmpl.Agreed = true;
  tmpl.AltHTTPPort = cmListeningPort;
  tmpl.AltTLSALPNPort = cmListeningPort + 1;
  auto am = pellory::NewACMEManager(cm, tmpl);
  cm->Issuer = am;
  f.cm = cm;
  f.acmeManager = am;
  startTask(f, [cm, stop = f.stop] { return manageLECerts(cm, stop); });
}

std::shared_ptr<void> Add(const std::string& domain) {
  auto& f = facade();
  std::lock_guard lock(f.cmMutex);
  f.acmeHosts.push_back(domain);
  // Held by the name certificates carry (lower case), which renewals ask by.
  const std::string name = platform::AsciiLower(domain);
  {
    std::lock_guard held(f.heldMu);
    ++f.held[name];
  }
  std::shared_ptr<void> hold(nullptr, [name](void*) {
    auto& f = facade();
    std::lock_guard lock(f.heldMu);
    auto it = f.held.find(name);
    if (it != f.held.end() && --it->second <= 0) f.held.erase(it);
  });
  if (f.cm) {
    startTask(f, [cm = f.cm, stop = f.stop, domain] {
      return manageAsync(cm, stop, std::vector<std::string>{domain});
    });
  }
  return hold;
}

bool Held(const std::string& domain) {
  auto& f = facade();
  std::lock_guard lock(f.heldMu);
  return f.held.count(platform::AsciiLower(domain)) > 0;
}

asio::awaitable<void> Stop() {
  auto& f = facade();
  pellory::ConfigPtr cm;
  {
    std::lock_guard lock(f.cmMutex);
    f.stop.Cancel();
    cm = f.cm;
  }
  // The facade's tasks first: they queue the manager's jobs.
  co_await f.tasks.Drain();
  if (cm && cm->JobManager) co_await cm->JobManager->Drain();
}

std::optional<pellory::TLSServerConfig> TLSConfig() {
  pellory::ConfigPtr cm;
  {
    auto& f = facade();
    std::lock_guard lock(f.cmMutex);
    cm = f.cm;
  }
  if (!cm) return std::nullopt;
  auto settings = cm->TLSServerSettings();
  if (!settings) {
    trace::Errorf("[pellory] TLS settings: %s", settings.error().text());
    return std::nullopt;
  }
  return *settings;
}

std::shared_ptr<platform::http::Handler> GetHandler() {
  auto& f = facade();
  std::lock_guard lock(f.cmMutex);
  if (!f.cm) return nullptr;
  return std::make_shared<acmeHandler>(f.acmeManager);
}

std::shared_ptr<platform::http::Handler> GetChallengeHandle(
    std::shared_ptr<platform::http::Handler> upstream) {
  auto& f = facade();
  std::lock_guard lock(f.cmMutex);
  if (!f.cm) return nullptr;
  return f.acmeManager->HTTPChallengeHandler(std::move(upstream));
}

bool IsCertAvailable(const std::string& domain) {
  auto& f = facade();
  std::lock_guard lock(f.caMutex);
  auto it = f.certsAvailable.find(domain);
  return it != f.certsAvailable.end() && it->second;
}

asio::awaitable<Result<pellory::WallTime>> GetCertExpiration(std::string domain) {
  auto cm = Manager();
  if (!cm) co_return Error("certificate manager not initialised");
  auto cert = co_await cm->CacheManagedCertificate(std::move(domain));
  if (!cert) co_return cert.error();
  co_return cert->NotAfter;
}

pellory::ConfigPtr Manager() {
  auto& f = facade();
  std::lock_guard lock(f.cmMutex);
  return f.cm;
}

void ResetForTests() {
  asio::co_spawn(pellory::BackgroundExecutor(), Stop(), asio::use_future).get();
  auto& f = facade();
  {
    std::lock_guard lock(f.cmMutex);
    f.stop = pellory::Context::WithCancel();
    f.cm.reset();
    f.acmeManager.reset();
    f.acmeHosts.clear();
    f.held.clear();
    f.staging = false;
  }
  std::lock_guard lock(f.caMutex);
  f.certsAvailable.clear();
}

}  // namespace quelt::acme
