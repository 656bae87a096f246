// traffic/create, traffic/update and traffic/delete: rule changes that act on the running
// tunnel, the configuration (saved), the port maps and the server's registrations. A request's
// effects stay where they landed when a later step fails.
#include <mutex>
#include <optional>

#include "hubs/api_records.h"
#include "hubs/rule_values.h"
#include "platform/ascii.h"
#include "platform/blocking.h"
#include "platform/format.h"
#include "quelt/configuration.h"
#include "quelt/modules/api/api_resolver.h"
#include "quelt/modules/api/custom_certs.h"
#include "quelt/modules/api/json_io.h"
#include "quelt/modules/api/rule_requests.h"
#include "quelt/modules/policy/rules.h"
#include "quelt/modules/portmap/portmap.h"
#include "quelt/modules/trace/trace.h"
#include "quelt/tun_service.h"

namespace quelt::api {
namespace asio = boost::asio;
namespace http = platform::http;
using platform::ok;

namespace {

// Lets callers loop over an absent list as over an empty one. The result is a reference into `l`
// or to the shared empty list, so `l` must outlive its use.
template <class T>
const std::vector<std::shared_ptr<T>>& listOf(
    const std::optional<std::vector<std::shared_ptr<T>>>& l) {
  static const std::vector<std::shared_ptr<T>> none;
  return l ? *l : none;
}

// Counts entries, not usable rules: a list that holds just a null pointer is not empty here, and
// the loops further on skip the null.
bool emptyRequest(const hubs::TunConfiguration& req) {
  return listOf(req.Https).empty() && listOf(req.Ports).empty() && listOf(req.PortMaps).empty();
}

// One refused rule refuses the whole request. It runs before the first change, so a policy
// violation leaves nothing half applied.
bool verifyPolicy(const hubs::TunConfiguration& req) {
  const auto& policy = policy::defaultPolicy();
  for (const auto& rule : listOf(req.Https))
    if (rule && !policy::AcceptHttpRule(policy, *rule)) return false;
  for (const auto& rule : listOf(req.Ports))
    if (rule && !policy::AcceptPortRule(policy, *rule)) return false;
  return true;
}

// The TLS mode a rule asks for; custom certificates arrive in the rule and are stored first.
asio::awaitable<Result<void>> prepareHttpRule(hubs::HttpService& rule) {
  // The cases are tried in order: UseLetsEnc wins over certificates sent along, and those need
  // both CA and PrivateKey. A rule with a CA, no key and Tls 0 matches none of them and keeps the
  // Secure value it came with.
  if (rule.UseLetsEnc) {
    rule.Secure = true;
  } else if (!rule.CA.empty() && !rule.PrivateKey.empty()) {
    std::string folder;
    {
      // The inner block releases the mutex before the co_await below. A std::mutex must be
      // unlocked by the thread that locked it, and a coroutine may resume on another one.
      std::lock_guard lock(configurationMutex());
      folder = configuration().DirPath;
    }
    auto imported = co_await platform::RunBlocking(
        [&] { return importCustomCerts(folder, rule.Domain, rule.CA, rule.PrivateKey); });
    if (!imported) co_return imported.error();
    // From here on the two fields hold file paths instead of the certificate and key that were
    // sent. The rule object is shared, so the tunnel and the configuration receive the paths as
    // well.
    rule.CA = imported->certPath;
    rule.PrivateKey = imported->keyPath;
    rule.Secure = true;
  } else if (rule.Tls > 0) {
    rule.Secure = true;
  }
  co_return ok();
}

// The three lists are passed by position, so their order has to match that of RelayRequest.
hubs::RelayRequest relayRequest(const hubs::TunConfiguration& req) {
  return {req.Https, req.Ports, req.PortMaps};
}

asio::awaitable<Result<void>> createRelays(const hubs::TunConfiguration& req) {
  auto service = co_await GetTunService();
  if (service.error) co_return *service.error;
  auto made = co_await service.client->MakeRelay(relayRequest(req));
  if (!made) co_return made.error();
  co_return ok();
}

// Replaces by dropping first and making again. If the second call fails, the dropped relays are
// not put back. A drop answered with a false Status does not stop the update; deleteRelays treats
// that answer as a failure.
asio::awaitable<Result<void>> updateRelays(const hubs::TunConfiguration& req) {
  auto service = co_await GetTunService();
  if (service.error) co_return *service.error;
  auto dropped = co_await service.client->DropRelay(relayRequest(req));
  if (!dropped) co_return dropped.error();
  auto made = co_await service.client->MakeRelay(relayRequest(req));
  if (!made) co_return made.error();
  co_return ok();
}

asio::awaitable<Result<void>> deleteRelays(const hubs::TunConfiguration& req) {
  auto service = co_await GetTunService();
  if (service.error) co_return *service.error;
  auto dropped = co_await service.client->DropRelay(relayRequest(req));
  if (!dropped) co_return dropped.error();
  // The call itself went through but the server declined; its own text becomes the error.
  if (!dropped->Status) co_return Error(dropped->Error);
  co_return ok();
}

// A failed refresh is logged and not returned, so the request goes on with the mappings already
// stored in the configuration.
void refreshPortMaps() {
  // The caller holds the configuration lock, as the port maps expect.
  if (auto refreshed = portmap::RefreshPortMaps(); !refreshed)
    trace::Error(refreshed.error().text());
}

// The opening steps of the three endpoints: the method, the body, an empty request. Without a
// request to act on, the reply has been written.
asio::awaitable<std::optional<hubs::TunConfiguration>> openRequest(http::ResponseWriter& w,
                                                                   http::Request& r,
                                                                   bool logDecodeError) {
  if (!platform::AsciiIEquals(r.method, "POST")) {
    (void)co_await jsonEncode(w, failed("invalid method"), 405);
    co_return std::nullopt;
  }
  hubs::TunConfiguration req;
  // The client gets a general message in place of the decoder's text, which goes to the log when
  // `logDecodeError` is set.
  if (auto decoded = co_await jsonDecode(*r.body, req); !decoded) {
    if (logDecodeError) trace::Error(decoded.error().text());
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return std::nullopt;
  }
  // Nothing to do counts as success: Status is true, and the endpoint returns before it takes the
  // request lock or touches the tunnel.
  if (emptyRequest(req)) {
    hubs::BasicResponse reply;
    reply.Status = true;
    reply.Message = "no rules specified in request";
    (void)co_await jsonEncode(w, reply);
    co_return std::nullopt;
  }
  co_return req;
}

// Logs the cause and answers with `error`, the cause's text as the message.
asio::awaitable<void> replyFailure(http::ResponseWriter& w, std::string error, const Error& cause,
                                   std::string_view logFormat = "%s") {
  // `logFormat` needs exactly one %s, which takes the cause's text. The reply carries that same
  // text next to the general `error`.
  trace::Errorf(logFormat, cause.text());
  (void)co_await jsonEncode(w, failed(std::move(error), cause.text()));
}

// The first rule that no rule command would take: a domain that is no domain name (quoted, as it
// may hold any byte), or a value that cannot work; the text becomes the reply's message.
std::optional<std::string> unworkableRule(const hubs::TunConfiguration& req) {
  for (const auto& rule : listOf(req.Https)) {
    if (!rule) continue;
    // Lower-cased for the check alone; the rule keeps the spelling it was sent with, and the
    // message quotes that spelling.
    if (!hubs::ValidDomain(platform::AsciiLower(rule->Domain)))
      return platform::Sprintf("%q is not a valid domain name", rule->Domain);
    if (auto checked = hubs::CheckRuleValues(*rule); !checked) return checked.error().text();
  }
  for (const auto& rule : listOf(req.Ports))
    if (rule)
      if (auto checked = hubs::CheckRuleValues(*rule); !checked) return checked.error().text();
  for (const auto& map : listOf(req.PortMaps))
    if (map)
      if (auto checked = hubs::CheckRuleValues(*map); !checked) return checked.error().text();
  return std::nullopt;
}

// The steps before create and update change anything: rules that can work, the policy, and a
// tunnel to change. `failure` is the endpoint's answer to a rule the tunnel cannot take.
asio::awaitable<std::shared_ptr<TunManager>> admit(http::ResponseWriter& w,
                                                   const hubs::TunConfiguration& req,
                                                   std::shared_ptr<TunManager> tun, bool warn,
                                                   std::string failure) {
  if (auto invalid = unworkableRule(req)) {
    trace::Error(*invalid);
    (void)co_await jsonEncode(w, failed(std::move(failure), *invalid));
    co_return nullptr;
  }
  if (!verifyPolicy(req)) {
    if (warn) trace::Warn("request changes are not valid under current policy");
    (void)co_await jsonEncode(w, failed("changes violate policy"), 403);
    co_return nullptr;
  }
  // A missing tunnel is answered here and then returned as null like the refusals above, so for
  // the caller a null result means that the reply has been written.
  if (!tun) (void)co_await jsonEncode(w, failed("internal system error"));
  co_return tun;
}

using HttpRule = std::shared_ptr<hubs::HttpService>;

constexpr const char* kAddFailure = "failure adding the http traffic relay";
constexpr const char* kUpdateFailure = "failure updating the traffic relay";

// For each HTTP rule in request order: prepare it, hand it to the running tunnel, store it in the
// configuration. The first failure is answered and ends the loop; the rules before it stay.
template <class Apply, class Store>
asio::awaitable<bool> applyHttpRules(http::ResponseWriter& w, const hubs::TunConfiguration& req,
                                     Apply apply, std::string failure, Store store) {
  for (const auto& rule : listOf(req.Https)) {
    if (!rule) continue;
    if (auto prepared = co_await prepareHttpRule(*rule); !prepared) {
      co_await replyFailure(w, "failure importing custom certificate and key", prepared.error());
      co_return false;
    }
    // The tunnel comes before the configuration, so a rule it refuses is not stored. If the second
    // of three rules is refused, the first is live and stored, the third is untouched, and the
    // caller returns before the server registration and the save.
    if (auto applied = apply(rule); !applied) {
      co_await replyFailure(w, failure, applied.error());
      co_return false;
    }
    // Taken anew for each rule and released at the end of the iteration, so the mutex is not held
    // across the co_await calls of the next one.
    std::lock_guard lock(configurationMutex());
    store(rule);
  }
  co_return true;
}

hubs::BasicResponse succeeded(std::string message) {
  hubs::BasicResponse reply;
  reply.Status = true;
  reply.Message = std::move(message);
  return reply;
}

}  // namespace

// Applies the new rules from the inside out: running tunnel and configuration first, then the
// relays at the server, and the save to disk last. Each failure that is answered ends the request
// at that point.
asio::awaitable<void> APIResolver::createTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto req = co_await openRequest(w, r, true);
  if (!req) co_return;
  // Held until the coroutine ends, so that rule requests run one after another. The body was read
  // before this, which keeps a slow client from holding up the others.
  auto guard = co_await ruleRequestLock().Lock();
  auto tun = co_await admit(w, *req, tunManager(), false, kAddFailure);
  if (!tun) co_return;
  const bool applied = co_await applyHttpRules(
      w, *req, [&tun](const HttpRule& rule) { return tun->AcceptHttp(rule); }, kAddFailure,
      [](const HttpRule& rule) { configuration().SetHttpRule(rule); });
  if (!applied) co_return;
  for (const auto& rule : listOf(req->Ports)) {
    if (!rule) continue;
    // Unlike an HTTP rule, a port rule that the tunnel refuses is just logged: it is still stored,
    // registered with the server and saved, and the reply can still report success.
    if (auto accepted = tun->AcceptPort(rule); !accepted) trace::Error(accepted.error().text());
    std::lock_guard lock(configurationMutex());
    configuration().UpdatePortRule(rule);
  }
  if (!listOf(req->PortMaps).empty()) {
    // One lock spans the whole batch and the refresh, so the refresh runs once, with all the new
    // mappings in place.
    std::lock_guard lock(configurationMutex());
    for (const auto& map : listOf(req->PortMaps))
      if (map) configuration().SetPortMapping(map);
    refreshPortMaps();
  }
  if (auto created = co_await createRelays(*req); !created) {
    co_await replyFailure(w, "failure creating the traffic relays", created.error());
    co_return;
  }
  // Last, so a failure in an earlier step leaves the changes in memory without this request having
  // saved them.
  if (auto saved = co_await saveConfiguration(); !saved) {
    co_await replyFailure(w, "failure creating the traffic relays", saved.error());
    co_return;
  }
  (void)co_await jsonEncode(w, succeeded("added traffic rule"));
}

// Follows the path of createTrafficRule with the update calls, but is stricter on port rules: the
// first one the tunnel refuses ends the request, before its configuration entry is touched.
asio::awaitable<void> APIResolver::updateTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto req = co_await openRequest(w, r, true);
  if (!req) co_return;
  auto guard = co_await ruleRequestLock().Lock();
  auto tun = co_await admit(w, *req, tunManager(), true, kUpdateFailure);
  if (!tun) co_return;
  const bool applied = co_await applyHttpRules(
      w, *req, [&tun](const HttpRule& rule) { return tun->UpdateHttp(rule); }, kUpdateFailure,
      [](const HttpRule& rule) { configuration().UpdateHttpRule(rule); });
  if (!applied) co_return;
  for (const auto& rule : listOf(req->Ports)) {
    if (!rule) continue;
    if (auto updated = tun->UpdatePort(rule); !updated) {
      co_await replyFailure(w, "failure updating the traffic relays", updated.error());
      co_return;
    }
    std::lock_guard lock(configurationMutex());
    configuration().UpdatePortRule(rule);
  }
  if (req->PortMaps) {
    trace::Debug("received some new portmapping updates");
    std::lock_guard lock(configurationMutex());
    bool stored = false;
    // The update stands left of `||` so that it runs for each mapping; the other way round, the
    // first success would skip the rest. One stored mapping is enough to cause the refresh.
    for (const auto& map : *req->PortMaps)
      if (map) stored = configuration().UpdatePortMapping(map) || stored;
    if (stored) refreshPortMaps();
  }
  if (auto updated = co_await updateRelays(*req); !updated) {
    co_await replyFailure(w, "failure updating the traffic relays", updated.error());
    co_return;
  }
  if (auto saved = co_await saveConfiguration(); !saved) {
    co_await replyFailure(w, "failure saving configuration", saved.error());
    co_return;
  }
  (void)co_await jsonEncode(w, succeeded("existing traffic rule updated"));
}

// Works in the opposite direction to create: the server's relays go first, then the tunnel's rules
// and their configuration entries. If the server declines, the local rules stay as they are.
asio::awaitable<void> APIResolver::deleteTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto req = co_await openRequest(w, r, false);
  if (!req) co_return;
  auto guard = co_await ruleRequestLock().Lock();
  // There is no admit() step here, so a rule that fails today's value checks or policy can still
  // be deleted.
  auto tun = tunManager();
  if (!tun) {
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  if (auto dropped = co_await deleteRelays(*req); !dropped) {
    co_await replyFailure(w, "failure dropping the traffic relays", dropped.error(),
                          "dropping relays failure - %s");
    co_return;
  }
  for (const auto& rule : listOf(req->Https)) {
    if (!rule) continue;
    if (auto removed = tun->RemoveHttp(rule); !removed) {
      co_await replyFailure(w, "failure removing http rule", removed.error(),
                            "error removing http rule - %s");
      co_return;
    }
    std::lock_guard lock(configurationMutex());
    configuration().RemoveHttpRule(rule);
  }
  for (const auto& rule : listOf(req->Ports)) {
    if (!rule) continue;
    if (auto removed = tun->RemovePort(rule); !removed) {
      co_await replyFailure(w, "failure removing port rule", removed.error(),
                            "error removing port rule - %s");
      co_return;
    }
    std::lock_guard lock(configurationMutex());
    configuration().ResetPortRule(rule);
  }
  {
    // The block ends the lock before saveConfiguration() is awaited. As in the update, the call
    // stands left of `||` so that no mapping is skipped after the first removal.
    std::lock_guard lock(configurationMutex());
    bool removed = false;
    for (const auto& map : listOf(req->PortMaps))
      if (map) removed = configuration().RemovePortMapping(map) || removed;
    if (removed) refreshPortMaps();
  }
  if (auto saved = co_await saveConfiguration(); !saved) {
    co_await replyFailure(w, "failure saving configuration", saved.error());
    co_return;
  }
  (void)co_await jsonEncode(w, succeeded("traffic rule deleted"));
}

}  // namespace quelt::api
