// health, ports/list, ports/allocate, ports/release, software/update and software/revert: probes
// of the local services behind the rules, the public ports of the tunnel, and staging or
// withdrawing a client update followed by a restart.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>

#include "hubs/api_records.h"
#include "hubs/rule_flows.h"
#include "platform/ascii.h"
#include "platform/net/dial.h"
#include "platform/net/pipe.h"
#include "platform/net/watchdog.h"
#include "platform/process/exit.h"
#include "quelt/configuration.h"
#include "quelt/modules/api/api_resolver.h"
#include "quelt/modules/api/json_io.h"
#include "quelt/modules/api/rule_requests.h"
#include "quelt/modules/release/update.h"
#include "quelt/modules/trace/trace.h"
#include "quelt/tun_service.h"
#include "tunnel/conn.h"
#include "tunnel/task.h"

namespace quelt::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = platform::http;
using platform::ok;

namespace {

// A local service that accepts but never answers must not hold the health request.
constexpr std::chrono::seconds kProbeTimeout{5};

struct CheckDone {
  ~CheckDone() { trace::Debug("check completed"); }
};

asio::awaitable<bool> checkPort(const hubs::PortService& rule) {
  trace::Debugf("checking health for port traffic to '%d'", rule.DstPort);
  CheckDone done;
  if (rule.DstPort < 0 || rule.DstPort > 65535) co_return false;
  auto conn = co_await platform::net::Dial(rule.Destination,
                                           static_cast<std::uint16_t>(rule.DstPort), kProbeTimeout);
  if (!conn) co_return false;
  conn->close();
  co_return true;
}

asio::awaitable<bool> probeHttp(TunManager& tun, const hubs::HttpService& rule) {
  beast::http::request<beast::http::empty_body> head{beast::http::verb::head, "/", 11};
  head.set(beast::http::field::host, rule.Domain);
  if (rule.Domain.empty() || rule.Domain.find_first_of("/ \r\n") != std::string::npos)
    co_return false;
  const auto flowID = hubs::tunFlowForHttp(rule)[rule.Secure ? 1 : 0].ID();
  // Whatever the rule's server writes to the flow arrives at `answers`.
  platform::net::Pipe pipe(co_await asio::this_coro::executor);
  platform::net::Stream answers = pipe.first;
  auto conn = tunnel::NewConn(pipe.second, flowID, true);
  struct Closer {
    platform::net::Pipe& pipe;
    std::shared_ptr<tunnel::Conn> conn;
    ~Closer() {
      conn->Close();
      pipe.first.close();
      pipe.second.close();
    }
  } closer{pipe, conn};
  platform::net::Watchdog bound(answers.get_executor(), kProbeTimeout, [answers, conn] {
    answers.close();
    conn->Close();
  });
  trace::Debug("attempting to resolve traffic flow");
  if (auto resolved = co_await tun.Resolve(flowID, conn); !resolved) {
    trace::Error(resolved.error().text());
    co_return false;
  }
  trace::Debug("resolved");
  auto client = conn->GetClient();
  if (!client) co_return false;
  // Straight to the rule's server side, unencrypted also for a TLS rule.
  auto [wec, wn] =
      co_await beast::http::async_write(client, head, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    trace::Error(wec.message());
    co_return false;
  }
  trace::Debug("http request written");
  beast::flat_buffer buffer(4096);
  beast::http::response_parser<beast::http::empty_body> parser;
  parser.skip(true);  // the answer to a HEAD request has no body
  auto [rec, rn] = co_await beast::http::async_read_header(answers, buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
  if (rec) {
    trace::Error(rec.message());
    co_return false;
  }
  trace::Debug("response from server received");
  co_return true;
}

asio::awaitable<bool> checkHttp(TunManager& tun, const hubs::HttpService& rule) {
  trace::Debugf("checking health for https service '%s'", rule.Domain);
  CheckDone done;
  bool available = co_await probeHttp(tun, rule);
  co_return available;
}

// Ends the process a moment after the reply, so the server gets it first.
asio::awaitable<void> restartTask(std::string reason) {
  asio::steady_timer wait(co_await asio::this_coro::executor, restartDelay());
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  auto service = co_await GetTunService();
  if (service.error) {
    trace::Error(service.error->text());
  } else {
    trace::Info(reason);
    (void)co_await service.client->Logout();
  }
  platform::process::Exit(1);
}

void startRestart(const asio::any_io_executor& ex, std::string reason) {
  asio::co_spawn(ex, restartTask(std::move(reason)), tunnel::LogTaskEnd("restart"));
}

}  // namespace

std::chrono::steady_clock::duration& restartDelay() {
  static std::chrono::steady_clock::duration delay = std::chrono::seconds(5);
  return delay;
}

asio::awaitable<void> APIResolver::checkHealth(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "GET")) {
    w.WriteHeader(405);
    co_return;
  }
  std::vector<std::shared_ptr<hubs::PortService>> ports;
  std::vector<std::shared_ptr<hubs::HttpService>> https;
  {
    std::lock_guard lock(configurationMutex());
    ports = configuration().Ports;
    https = configuration().Https;
  }
  hubs::ServiceCheckResponse reply;
  reply.Status = true;
  auto tun = tunManager();
  for (const auto& rule : ports) {
    if (!rule || rule->Destination.empty()) continue;
    bool available = co_await checkPort(*rule);
    reply.Services.push_back({hubs::tunFlowForPort(*rule).ID(), available});
  }
  for (const auto& rule : https) {
    if (!rule) continue;
    bool available = false;
    if (tun) available = co_await checkHttp(*tun, *rule);
    for (const auto& flow : hubs::tunFlowForHttp(*rule))
      reply.Services.push_back({flow.ID(), available});
  }
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::listPorts(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "GET")) {
    w.WriteHeader(405);
    co_return;
  }
  Json doc;
  {
    std::lock_guard lock(configurationMutex());
    doc = vadrel::encoding::json::ToJson(configuration().Ports);
  }
  (void)co_await jsonEncode(w, doc);
}

asio::awaitable<void> APIResolver::allocatePort(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "GET")) {
    (void)co_await jsonEncode(w, failed("invalid method"), 405);
    co_return;
  }
  auto guard = co_await ruleRequestLock().Lock();
  auto service = co_await GetTunService();
  if (service.error) {
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  auto allocated = co_await service.client->AllocatePort();
  if (!allocated) {
    (void)co_await jsonEncode(w, failed(allocated.error().text()));
    co_return;
  }
  if (!allocated->Status) {
    (void)co_await jsonEncode(w, failed(allocated->Message));
    co_return;
  }
  {
    auto rule = std::make_shared<hubs::PortService>();
    rule->Port = allocated->Port;
    std::lock_guard lock(configurationMutex());
    configuration().SetPort(std::move(rule));
  }
  if (auto saved = co_await saveConfiguration(); !saved) {
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  hubs::BasicResponse reply;
  reply.Status = true;
  reply.Message = "new port allocated";
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::releasePort(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "POST")) {
    trace::Errorf("invalid method %s\n", r.method);
    (void)co_await jsonEncode(w, failed("invalid method"), 405);
    co_return;
  }
  hubs::PortRequest req;
  if (auto decoded = co_await jsonDecode(*r.body, req); !decoded) {
    trace::Errorf("request coding error %s\n", decoded.error().text());
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  trace::Debugf("release port API call received %d\n", req.Port);
  auto guard = co_await ruleRequestLock().Lock();
  auto service = co_await GetTunService();
  if (service.error) {
    trace::Error("could not get a hubs/talvik tun service connection");
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  auto released = co_await service.client->ReleasePort(hubs::PortRequest{req.Port});
  if (!released) {
    trace::Errorf("tun service release port - %s", released.error().text());
    (void)co_await jsonEncode(w, failed(released.error().text()));
    co_return;
  }
  if (!released->Status) {
    trace::Errorf("tun service release port (message) - %s", released->Message);
    (void)co_await jsonEncode(w, failed(released->Message));
    co_return;
  }
  trace::Debug("finished sending call to talvik/hubs to release port on service side");
  auto rule = std::make_shared<hubs::PortService>();
  rule->Port = req.Port;
  auto tun = tunManager();
  if (!tun || !tun->RemovePort(rule)) {
    trace::Error("could not remove port from 'tunnel manager'\n");
    (void)co_await jsonEncode(w, failed("internal system error"));
    co_return;
  }
  trace::Debug("removed port from tun manager");
  {
    std::lock_guard lock(configurationMutex());
    if (configuration().RemovePort(rule)) {
      trace::Debugf("removed the port %d", req.Port);
    } else {
      trace::Warnf("warning did not remove port (%d), not found?? - %v", req.Port,
                   vadrel::encoding::json::ToJson(configuration().Ports).dump());
    }
  }
  if (auto saved = co_await saveConfiguration(); !saved) {
    trace::Errorf("error saving configuration - %s", saved.error().text());
    (void)co_await jsonEncode(w, failed("failure saving configuration", saved.error().text()));
    co_return;
  }
  hubs::BasicResponse reply;
  reply.Status = true;
  reply.Message = "port released";
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::updateSoftware(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "POST")) {
    w.WriteHeader(405);
    co_return;
  }
  hubs::UpdateClientResponse reply;
  hubs::UpdateClientRequest req;
  if (auto decoded = co_await jsonDecode(*r.body, req); !decoded) {
    trace::Error(decoded.error().text());
    reply.Error = "internal system error";
    (void)co_await jsonEncode(w, reply);
    co_return;
  }
  auto guard = co_await ruleRequestLock().Lock();
  std::string running;
  {
    std::lock_guard lock(configurationMutex());
    running = configuration().RuntimeVersion();
  }
  auto update = co_await release::Update(req.Force, true, running);
  if (!update) {
    trace::Error(update.error().text());
    reply.Error = "internal system error";
    (void)co_await jsonEncode(w, reply);
    co_return;
  }
  {
    std::lock_guard lock(configurationMutex());
    configuration().Update = *update;
    configuration().Update->Enable = req.Enable;
  }
  if (auto saved = co_await saveConfiguration(); !saved) {
    trace::Error(saved.error().text());
    reply.Error = "internal system error";
    (void)co_await jsonEncode(w, reply);
    co_return;
  }
  reply.Updated = true;
  if (req.Restart) {
    reply.Restart = true;
    auto ex = co_await asio::this_coro::executor;
    startRestart(ex, "applied client software update, exiting the client program");
  }
  reply.Status = true;
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::revertSoftwareUpdate(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "GET")) {
    w.WriteHeader(405);
    co_return;
  }
  auto guard = co_await ruleRequestLock().Lock();
  hubs::RevertClientResponse reply;
  bool disabled = false;
  {
    std::lock_guard lock(configurationMutex());
    auto& update = configuration().Update;
    if (!update) {
      reply.Error = "no updated client software to disable or revert";
    } else if (update->Enable) {
      update->Enable = false;
      disabled = true;
    } else {
      reply.Status = true;
    }
  }
  if (disabled) {
    if (auto saved = co_await saveConfiguration(); !saved) {
      trace::Error(saved.error().text());
      reply.Error = "internal system error";
      (void)co_await jsonEncode(w, reply);
      co_return;
    }
    reply.Restart = true;
    auto ex = co_await asio::this_coro::executor;
    startRestart(ex, "remove client software update, exiting the client program");
    reply.Status = true;
  }
  (void)co_await jsonEncode(w, reply);
}

}  // namespace quelt::api
