// Drives the API clients from the command line for the integration tests: each run makes one
// client, performs the calls named on the command line in order (sharing the client's cookie
// session) and prints one JSON line per call with the decoded reply or the error.
//
//   api_driver hub <base-url> [--doh] <call> <json-arg> ...
//   api_driver service <scheme> <host> <port> [--doh] <call> <json-arg> ...
//   api_driver session <config.json> <callers> [close]
//   api_driver update <config.json> <version> [force] [enable]   (self-update of that folder)
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ferrovane/client.h"
#include "hubs/client.h"
#include "platform/net/pipe.h"
#include "quelt/configuration.h"
#include "quelt/modules/api/api_resolver.h"
#include "quelt/modules/release/update.h"
#include "quelt/tun_service.h"
#include "tunnel/conn.h"
#include "tunnel/conn_pool.h"
#include "tunnel/relay_conn.h"
#include "vadrel/encoding/json/json.h"

namespace {

namespace asio = boost::asio;
namespace json = quelt::vadrel::encoding::json;
using json::Json;
using quelt::Error;
using quelt::Result;
using quelt::platform::net::Stream;

// std::endl flushes each line, so a reader can follow a call while it is still running.
void emit(const Json& line) {
  std::cout << json::Marshal(line) << std::endl;
}

Json errorLine(const std::string& call, const Error& e) {
  return Json{{"call", call}, {"ok", false}, {"error", e.text()}};
}

// The reply field appears only when T is not void, since a void result has no value to convert.
template <class T>
Json resultLine(const std::string& call, const Result<T>& r) {
  if (!r) return errorLine(call, r.error());
  Json line{{"call", call}, {"ok", true}};
  if constexpr (!std::is_void_v<T>) line["reply"] = json::ToJson(*r);
  return line;
}

// Error and reply are independent here: a failed call can still carry a decoded reply, and then
// both are printed. A missing reply is written as null, so the field is present either way.
template <class T>
Json repliedLine(const std::string& call, const quelt::ferrovane::Replied<T>& r) {
  Json line{{"call", call}, {"ok", !r.error}};
  if (r.error) line["error"] = r.error->text();
  line["reply"] = r.reply ? json::ToJson(*r.reply) : Json(nullptr);
  return line;
}

// A mismatch throws instead of becoming an error line. The exception leaves the mode's coroutine
// and reaches the handler in main, so the calls that follow on the command line are not made.
template <class T>
T arg(const Json& a) {
  T v{};
  if (auto r = json::FromJson(a, v); !r)
    throw std::runtime_error("bad argument: " + r.error().text());
  return v;
}

// ---- data connections: added to a real pool whose resolver echoes every flow (or, with "api",
// serves the management API on its flow) ----

// Echoes each inbound flow's payload back on the flow.
class EchoResolver : public quelt::tunnel::Resolver {
 public:
  // Joins two tasks through an in-memory pipe: one relays between the flow and the first end, the
  // other echoes on the second end. Both are detached, so Resolve returns while the flow is still
  // running, and poolCall follows progress only through the two counters.
  asio::awaitable<Result<void>> Resolve(std::uint64_t,
                                        std::shared_ptr<quelt::tunnel::Conn> conn) override {
    auto ex = co_await asio::this_coro::executor;
    quelt::platform::net::Pipe pipe(ex);
    conn->SetClient(pipe.first);
    ++flows;
    asio::co_spawn(ex, quelt::tunnel::RelayConn(pipe.first, Stream(conn)), asio::detached);
    asio::co_spawn(ex, echo(pipe.second), asio::detached);
    co_return quelt::platform::ok();
  }

  std::atomic<int> flows{0};
  // Grows after a write has succeeded, so it counts bytes handed back to the flow, not bytes
  // merely received.
  std::atomic<std::size_t> echoedBytes{0};

 private:
  // Runs until a read or a write fails, which includes the end of the stream, then closes its end
  // of the pipe. The stream is a by-value parameter, so the detached coroutine owns it.
  asio::awaitable<void> echo(Stream s) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
      echoedBytes += n;
    }
    s.close();
  }
};

// Opens up to "count" data connections, keeps them in a pool while the peer sends flows, then
// reports the totals. The deadline is taken before the first connect, so time spent connecting
// counts towards "hold_ms".
asio::awaitable<Json> poolCall(quelt::hubs::Client& client, const Json& a) {
  const int count = a.value("count", 1);
  const int echo = a.value("echo", 0);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(a.value("hold_ms", 5000));
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<EchoResolver>();
  std::shared_ptr<quelt::api::APIResolver> api;
  // With "api" set, the pool gets the management API in place of the echo resolver, so "flows" and
  // "echoedBytes" stay 0 in the printed line.
  if (a.value("api", false)) api = quelt::api::NewAPIResolver(ex, nullptr);
  auto pool = api ? quelt::tunnel::NewConnPool(api) : quelt::tunnel::NewConnPool(resolver);
  Json line{{"call", "pool"}};
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await client.PoolConnect();
    if (!conn) {
      line["error"] = conn.error().text();
      line["maxPoolConnErr"] = quelt::hubs::IsMaxPoolConnErr(conn.error());
      // A refused connection stops the opening but not the call: those already in the pool are
      // still held and reported. Asking for 3 when the third is refused gives "opened" 2 with "ok"
      // false.
      break;
    }
    co_await pool->Pool(*conn, true);
    ++opened;
  }
  // Printed before the hold begins, so the test knows when it can start sending flows.
  emit(Json{{"event", "connected"}, {"conns", opened}});
  // In echo mode the wait ends once both targets are met. With "echo" 2 and "bytes" 100, two flows
  // that have echoed 60 bytes keep it waiting; with neither given it ends at once. In API mode
  // there is nothing to count, so it lasts until the deadline. With no connection open it is
  // skipped.
  while (std::chrono::steady_clock::now() < deadline && opened > 0 &&
         (api || resolver->flows < echo ||
          resolver->echoedBytes < static_cast<std::size_t>(a.value("bytes", 0))))
    co_await asio::steady_timer(ex, std::chrono::milliseconds(10)).async_wait(asio::use_awaitable);
  // Time for the last echo to leave before the pool closes its data connections.
  co_await asio::steady_timer(ex, std::chrono::milliseconds(200)).async_wait(asio::use_awaitable);
  line["ok"] = !line.contains("error");
  line["opened"] = opened;
  line["poolSize"] = pool->PoolSize();
  line["flows"] = resolver->flows.load();
  line["echoedBytes"] = resolver->echoedBytes.load();
  pool->Release();
  if (api) api->Close();
  co_return line;
}

// Maps a call name to a client method. Methods that return a Replied go through repliedLine and
// the others through resultLine, which decides whether a failed call can still show a reply. An
// unknown name throws and so ends the run.
asio::awaitable<Json> hubCall(quelt::hubs::Client& c, const std::string& call, const Json& a) {
  using namespace quelt::hubs;
  if (call == "auth")
    co_return repliedLine(
        call, co_await c.Auth(a.value("key", ""), a.value("version", ""), a.value("os", ""),
                              a.value("arch", ""), a.value("updated", false)));
  if (call == "register") {
    std::optional<RegisterRequest> request;
    // A null argument registers with no request at all, which is distinct from a request whose
    // fields are left at their defaults.
    if (!a.is_null()) request = arg<RegisterRequest>(a);
    co_return repliedLine(call, co_await c.Register(std::move(request)));
  }
  if (call == "delete_key")
    co_return repliedLine(call, co_await c.DeleteAuthKey(a.value("key", "")));
  if (call == "logout") co_return resultLine(call, co_await c.Logout());
  if (call == "keepalive") co_return resultLine(call, co_await c.KeepAlive());
  if (call == "edit")
    co_return resultLine(call, co_await c.EditTunnel(a.value("name", ""), a.value("hostname", "")));
  if (call == "make_relay") co_return resultLine(call, co_await c.MakeRelay(arg<RelayRequest>(a)));
  if (call == "drop_relay") co_return resultLine(call, co_await c.DropRelay(arg<RelayRequest>(a)));
  if (call == "allocate") co_return resultLine(call, co_await c.AllocatePort());
  if (call == "release") co_return resultLine(call, co_await c.ReleasePort(arg<PortRequest>(a)));
  if (call == "releases") co_return resultLine(call, co_await c.ClientReleases());
  if (call == "pool") co_return co_await poolCall(c, a);
  throw std::runtime_error("unknown hub call " + call);
}

// These are free functions without a client argument, so runService must have run ferrovane::Init
// before the first of them.
asio::awaitable<Json> serviceCall(const std::string& call, const Json& a) {
  namespace fv = quelt::ferrovane;
  if (call == "auth") co_return resultLine(call, co_await fv::Auth(a.value("key", "")));
  if (call == "ping") co_return resultLine(call, co_await fv::Ping());
  if (call == "init_client") co_return resultLine(call, co_await fv::InitClient());
  if (call == "login")
    co_return repliedLine(call, co_await fv::InitWithLogin(arg<fv::LoginRequest>(a)));
  if (call == "identauth")
    co_return repliedLine(call, co_await fv::CheckIdentAuth(a.value("token", "")));
  if (call == "edit")
    co_return resultLine(call, co_await fv::EditTunnel(arg<fv::EditTunRequest>(a)));
  if (call == "shutdown")
    co_return resultLine(call, co_await fv::ShutdownTunnel(arg<fv::ShutdownTunRequest>(a)));
  if (call == "servers")
    co_return resultLine(call, co_await fv::ListServer(a.value("debug", false)));
  if (call == "join")
    co_return resultLine(call, co_await fv::JoinServer(arg<fv::ServerJoinRequest>(a)));
  if (call == "releases") co_return resultLine(call, co_await fv::ClientReleases());
  throw std::runtime_error("unknown service call " + call);
}

using Calls = std::vector<std::pair<std::string, Json>>;

// Reads name and argument pairs, starting at index `from`. Only the last argument may be left out:
// "logout null keepalive" gives two calls with null, but in "logout keepalive" the second word
// would be parsed as the JSON argument of the first. The whole list is parsed before it is
// returned, so bad JSON stops the run before any call is made.
Calls parseCalls(const std::vector<std::string>& args, std::size_t from) {
  Calls calls;
  for (std::size_t i = from; i < args.size(); i += 2) {
    Json a = i + 1 < args.size() ? Json::parse(args[i + 1]) : Json(nullptr);
    calls.emplace_back(args[i], std::move(a));
  }
  return calls;
}

// The arguments are taken by value because the coroutine runs after co_spawn has returned. The
// optional --doh shifts the first call from index 3 to 4.
asio::awaitable<void> runHub(std::vector<std::string> args) {
  std::size_t at = 3;
  const bool doh = args.size() > at && args[at] == "--doh";
  if (doh) ++at;
  auto client = quelt::hubs::Client::NewClientWithAddr(args[2], doh);
  if (!client) {
    emit(errorLine("new", client.error()));
    co_return;
  }
  for (auto& [call, a] : parseCalls(args, at)) emit(co_await hubCall(**client, call, a));
}

asio::awaitable<void> runService(std::vector<std::string> args) {
  std::size_t at = 5;
  const bool doh = args.size() > at && args[at] == "--doh";
  if (doh) ++at;
  auto init =
      quelt::ferrovane::Init(args[2], args[3], static_cast<std::uint16_t>(std::stoi(args[4])), doh);
  // The outcome of Init is printed either way, so even a run without calls yields a line; the
  // address follows only on success.
  emit(resultLine("init", init));
  if (!init) co_return;
  emit(Json{{"call", "address"}, {"ok", true}, {"reply", quelt::ferrovane::Address()}});
  for (auto& [call, a] : parseCalls(args, at)) emit(co_await serviceCall(call, a));
}

// Checks how GetTunService behaves when several callers ask at once: all are started before any
// result is looked at, then each result gets a line.
asio::awaitable<void> runSession(std::vector<std::string> args) {
  {
    // The lock's scope ends before the first co_await, so the mutex is not held across a
    // suspension.
    std::lock_guard lock(quelt::configurationMutex());
    if (auto r = json::DecodeFile(args[2], quelt::configuration()); !r) {
      emit(errorLine("config", r.error()));
      co_return;
    }
  }
  const int callers = std::stoi(args[3]);
  auto ex = co_await asio::this_coro::executor;
  std::vector<quelt::TunService> got(callers);
  int done = 0;
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(
        ex, [&got, i]() -> asio::awaitable<void> { got[i] = co_await quelt::GetTunService(); },
        [&done](std::exception_ptr) { ++done; });
  while (done < callers)
    co_await asio::steady_timer(ex, std::chrono::milliseconds(10)).async_wait(asio::use_awaitable);
  // Numbers the distinct client objects in order of first sight, so equal numbers mean a shared
  // client. Pointers A, A, B print as 0, 0, 1 and the summary says 2.
  std::map<const void*, int> clients;
  for (const auto& s : got) {
    Json line{{"call", "GetTunService"}, {"ok", !s.error}};
    if (s.error) line["error"] = s.error->text();
    line["auth"] = s.auth ? json::ToJson(*s.auth) : Json(nullptr);
    if (s.client)
      line["client"] =
          clients.try_emplace(s.client.get(), static_cast<int>(clients.size())).first->second;
    emit(line);
  }
  emit(Json{{"call", "summary"}, {"clients", clients.size()}, {"maxPool", quelt::GetTunMaxPool()}});
  if (args.size() > 4 && args[4] == "close") {
    co_await quelt::CloseTunService();
    emit(Json{{"call", "close"}, {"ok", true}});
  }
}

asio::awaitable<void> runUpdate(std::vector<std::string> args) {
  {
    std::lock_guard lock(quelt::configurationMutex());
    auto& cfg = quelt::configuration();
    if (auto r = json::DecodeFile(args[2], cfg); !r) {
      emit(errorLine("config", r.error()));
      co_return;
    }
    // Set after decoding, so the paths follow the file named on the command line whatever the file
    // itself contains.
    cfg.ConfigPath = args[2];
    cfg.DirPath = std::filesystem::path(args[2]).parent_path().string();
    // An unmanaged configuration skips the service client's set-up and goes straight to the
    // update.
    if (!cfg.Unmanaged) {
      auto init = quelt::ferrovane::Init("", "localhost", 443, cfg.DoH);
      if (!init) {
        emit(errorLine("init", init.error()));
        co_return;
      }
    }
  }
  // Looks from index 4 on, so the words may come in either order. The minimum of 4 arguments that
  // main enforces keeps begin() + 4 within range.
  auto has = [&](const char* word) {
    return std::find(args.begin() + 4, args.end(), word) != args.end();
  };
  auto result = co_await quelt::release::Update(has("force"), has("enable"), args[3]);
  emit(resultLine("update", result));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Each number is the least argument count including the program's name: "session" needs 4, for
  // the program, the mode, the configuration and the callers. The modes index their arguments
  // without further checks up to that count.
  const std::map<
      std::string,
      std::pair<std::size_t, std::function<asio::awaitable<void>(std::vector<std::string>)>>>
      modes = {{"hub", {3, runHub}},
               {"service", {5, runService}},
               {"session", {4, runSession}},
               {"update", {4, runUpdate}}};
  auto mode = args.size() > 1 ? modes.find(args[1]) : modes.end();
  if (mode == modes.end() || args.size() < mode->second.first) {
    std::cerr << "usage: api_driver hub|service|session|update ... (see the source)\n";
    return 2;
  }
  asio::io_context ioc;
  // Exit status: 0 when the mode ran to its end, even if calls reported errors in their lines, 1
  // for an exception, 2 for bad usage and 3 for the time limit.
  int status = 0;
  bool finished = false;
  asio::co_spawn(ioc, mode->second.second(args), [&](std::exception_ptr e) {
    finished = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      emit(Json{{"call", "driver"}, {"ok", false}, {"error", ex.what()}});
      status = 1;
    }
  });
  // Returns early when no work is left, so `finished` is what tells a completed run from one that
  // was cut off.
  ioc.run_for(std::chrono::seconds(150));
  if (!finished) {
    emit(Json{{"call", "driver"}, {"ok", false}, {"error", "driver gave up after 150 s"}});
    status = 3;
  }
  std::cout.flush();
  // Ends the process without running destructors, so tasks still pending on the io_context are not
  // torn down.
  std::_Exit(status);
}
