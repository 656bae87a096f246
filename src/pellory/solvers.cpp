/*
 * Presents and cleans up ACME challenges. distributedSolver writes a record to storage and then
 * passes the challenge to an embedded provider, if there is one. httpSolver and tlsALPNSolver run
 * a server on their address: Present goes through useServer and CleanUp through releaseServer, and
 * a table keyed by address counts the users, so challenges at the same time share one listener.
 * The table and the counts are touched only under solversMu. Each Present that succeeds needs one
 * CleanUp, or the server stays open.
 */
#include "pellory/solvers.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>

#include "pellory/acmemanager.h"
#include "pellory/async.h"
#include "pellory/cache.h"
#include "pellory/keys.h"
#include "pellory/log.h"
#include "pellory/user.h"
#include "platform/ascii.h"
#include "platform/async_mutex.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_stream.h"
#include "platform/task_end.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;
namespace ip = asio::ip;
using tcp = ip::tcp;

// Challenge records.

std::string encodeChallengeInfo(const challengeInfo& info) {
  json::Json j = json::Json::object();
  j["Domain"] = info.Domain;
  j["Token"] = info.Token;
  j["KeyAuth"] = info.KeyAuth;
  return json::Marshal(j);
}

// A missing or null field stays empty and unknown fields are ignored, but a field of another type
// than string is an error.
Result<challengeInfo> decodeChallengeInfo(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return j.error();
  if (!j->is_object()) return Error("json: cannot unmarshal into a challenge record");
  challengeInfo info;
  for (auto [name, field] : {std::pair{"Domain", &info.Domain}, std::pair{"Token", &info.Token},
                             std::pair{"KeyAuth", &info.KeyAuth}}) {
    auto it = j->find(name);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return Error(std::string("json: cannot unmarshal ") + name + " into string");
    *field = it->get<std::string>();
  }
  return info;
}

std::string challengeTokensPrefix(std::string_view caURL) {
  return JoinKey({storageKeyCAPrefix(caURL), "challenge_tokens"});
}

std::string challengeTokensKey(std::string_view caURL, std::string_view domain) {
  // The five characters held back are those of ".json", so the whole name still fits the limit on
  // file names.
  return JoinKey(
      {challengeTokensPrefix(caURL), FitKeyPart(Safe(domain), kMaxFileName - 5) + ".json"});
}

namespace {

// The address a reverse-mapping name stands for ("4.3.2.1.in-addr.arpa" is 1.2.3.4): a handshake
// that validates an IP address names it so (RFC 8738).
std::optional<std::string> addressOfReverseName(std::string_view name) {
  std::vector<std::string_view> labels;
  std::string_view rest = name;
  // Cuts the suffix off and collects the labels from right to left, which undoes the reversal:
  // "4.3.2.1.in-addr.arpa" gives 1, 2, 3, 4. On another suffix it changes nothing, so the second
  // form can be tried next.
  auto take = [&](std::string_view suffix) {
    if (!rest.ends_with(suffix)) return false;
    rest.remove_suffix(suffix.size());
    for (std::size_t at; (at = rest.rfind('.')) != std::string_view::npos;) {
      labels.push_back(rest.substr(at + 1));
      rest = rest.substr(0, at);
    }
    labels.push_back(rest);
    return true;
  };
  std::string text;
  if (take(".in-addr.arpa") && labels.size() == 4) {
    for (std::size_t i = 0; i < labels.size(); ++i) text += (i ? "." : "") + std::string(labels[i]);
  } else if (take(".ip6.arpa") && labels.size() == 32) {
    // An IPv6 name has one label per hex digit, 32 in all. A colon goes after each fourth digit
    // except the last, giving eight full groups.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].size() != 1) return std::nullopt;
      text += labels[i];
      if (i % 4 == 3 && i + 1 < labels.size()) text += ':';
    }
  } else {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  // Printing the parsed address gives its usual short form, so 32 digits that are mostly zeros
  // come out as, say, 2001:db8::1.
  return ip.to_string();
}

}  // namespace

// Brings the name into the form used as cache key: "Example.COM." becomes "example.com" plus the
// suffix, and a reverse name becomes its address. tlsALPNSolver::Present builds its key from the
// lowercased domain and the same suffix, so the two must change together.
std::optional<Certificate> TLSALPNChallengeCert(Cache& cache, std::string_view serverName) {
  std::string key = platform::AsciiLower(serverName);
  while (!key.empty() && key.back() == '.') key.pop_back();
  if (key.empty()) return std::nullopt;
  if (auto address = addressOfReverseName(key)) key = *address;
  key += kTLSALPNCacheSuffix;
  return cache.getKeyed(key);
}

// distributedSolver

distributedSolver::distributedSolver(StoragePtr storage, platform::acme::ProviderPtr providerServer,
                                     std::string caURL)
    : storage_(std::move(storage)),
      providerServer_(std::move(providerServer)),
      caURL_(std::move(caURL)) {}

// The record is stored before the embedded provider is called, so other instances that share the
// storage can already find it once the provider answers.
asio::awaitable<Result<void>> distributedSolver::Present(std::string domain, std::string token,
                                                         std::string keyAuth) {
  std::string record = encodeChallengeInfo({domain, token, keyAuth});
  std::string key = challengeTokensKey(caURL_, domain);
  if (auto r = co_await storage_->Store(key, std::move(record)); !r) co_return r;
  if (providerServer_) {
    auto r = co_await providerServer_->Present(domain, token, keyAuth);
    if (!r) {
      // A challenge that was not presented is not cleaned up: take its record back now.
      co_await storage_->Delete(key);
      co_return Error::context("presenting with embedded provider", r.error());
    }
  }
  co_return platform::ok();
}

asio::awaitable<Result<void>> distributedSolver::CleanUp(std::string domain, std::string token,
                                                         std::string keyAuth) {
  std::string key = challengeTokensKey(caURL_, domain);
  if (auto r = co_await storage_->Delete(key); !r) co_return r;
  if (providerServer_) {
    auto r = co_await providerServer_->CleanUp(domain, token, keyAuth);
    if (!r) co_return Error::context("cleaning up embedded provider", r.error());
  }
  co_return platform::ok();
}

// The challenge servers, one per address, shared by count.

namespace {

// State of one address. count, listener and the table entry are handled under solversMu, while
// closed is atomic because the serving tasks read it without that lock. A null listener means the
// address could not be opened here, though its users are still counted. done is cancelled when the
// serving task has ended.
struct solverInfo {
  std::atomic<std::uint32_t> closed{0};
  int count = 0;
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<platform::http::Server> httpServer;
  ConfigPtr config;  // chooses the TLS server's certificates
  Context done = Context::WithCancel();
};

// An asynchronous mutex, because it stays held across co_await while a listener is opened or
// closed; a thread mutex could then be unlocked on another thread.
platform::AsyncMutex& solversMu() {
  static platform::AsyncMutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<solverInfo>>& solvers() {
  static std::map<std::string, std::shared_ptr<solverInfo>> table;
  return table;
}

// Call with solversMu held. Creates the entry when the address is new.
std::shared_ptr<solverInfo> solverFor(const std::string& address) {
  auto& slot = solvers()[address];
  if (!slot) slot = std::make_shared<solverInfo>();
  return slot;
}

// Tries the endpoints in turn and returns the first that can listen; if none can, the error of the
// last one is reported. For ":443" the IPv6 wildcard comes first and IPv4 is the fallback.
asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> listenTCP(std::string address) {
  auto split = platform::net::SplitHostPort(address);
  if (!split) co_return split.error();
  auto& [host, portText] = *split;
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Requiring the parse to reach the end of the text refuses input such as "80x", which from_chars
  // alone would read as 80.
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535)
    co_return Error("listen tcp " + address + ": invalid port");
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), std::uint16_t(port)),
                 tcp::endpoint(tcp::v4(), std::uint16_t(port))};
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve(host, portText, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error("listen tcp " + address + ": " + rec.message(), rec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    // Every acceptor gets its own strand; closeListener is later run on it, so a close cannot
    // overlap with an accept.
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(BackgroundExecutor()));
    boost::system::error_code e;
    acceptor->open(ep.protocol(), e);
    // With this option off, the one IPv6 wildcard socket takes IPv4 connections as well.
    if (!e && ep.protocol() == tcp::v6() && host.empty())
      acceptor->set_option(ip::v6_only(false), e);
    // Lets the port be bound again soon after an earlier server closed, when old connections may
    // still linger in the system.
    if (!e) acceptor->set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor->bind(ep, e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (!e) co_return acceptor;
    last = e;
  }
  co_return Error("listen tcp " + address + ": " + last.message(), last);
}

// Whether something already serves the address (another solver, or another program that may
// answer the challenge): the order goes on either way and the CA's check decides.
asio::awaitable<void> handleListenErr(std::string address, Error failure) {
  auto split = platform::net::SplitHostPort(address);
  // An empty host means all interfaces when listening but is no address to connect to, so the
  // probe goes to the loopback address.
  std::string host = split && !split->first.empty() ? split->first : "127.0.0.1";
  std::uint16_t port = 0;
  if (split)
    std::from_chars(split->second.data(), split->second.data() + split->second.size(), port);
  auto conn = co_await platform::net::Dial(host, port, std::chrono::milliseconds(250));
  if (conn) {
    conn->close();
    co_return;
  }
  Logf(
      "[WARNING] OS reports a contradiction: %v - but we cannot connect to it; continuing "
      "anyway \xf0\x9f\xa4\x9e",
      failure);
}

// Runs on the listener's strand: the acceptor is not thread-safe.
asio::awaitable<void> closeListener(std::shared_ptr<tcp::acceptor> listener) {
  boost::system::error_code ignored;
  listener->cancel(ignored);
  listener->close(ignored);
  co_return;
}

// Closes the server of an address whose last user left, and waits for its task to end. The
// socket is closed before this returns, so the port refuses connections from then on.
asio::awaitable<void> closeSolverLocked(const std::string& address,
                                        std::shared_ptr<solverInfo> info) {
  // Set before anything is closed, so the serving tasks take the errors that follow for a shutdown
  // and do not log them.
  info->closed.store(1);
  if (info->httpServer) info->httpServer->Close();
  if (info->listener) {
    auto listener = info->listener;
    // Read first, because the listener is moved away in the same call that uses its executor.
    auto ex = listener->get_executor();
    co_await asio::co_spawn(ex, closeListener(std::move(listener)), asio::use_awaitable);
    auto clock = SystemClock();
    // Serves as a wait for the end of the serving task: cancelling done cuts the sleep short, and
    // 24 hours is merely the upper bound.
    co_await clock->Sleep(std::chrono::hours(24), info->done);
  }
  // Erased last and still under the lock. A later user of the address gets a new entry with closed
  // and done reset, and cannot try to bind while the old server is shutting down.
  solvers().erase(address);
}

// Each handshake gets the configuration's certificate choice, so a challenge that another
// instance sharing the store presented is answered from its stored record too.
asio::awaitable<void> serveTLSALPN(std::shared_ptr<solverInfo> info,
                                   platform::http::TlsChooser choose) {
  auto listener = info->listener;
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (info->closed.load() || !listener->is_open()) break;
      Logf("[ERROR] TLS-ALPN challenge server: accept: %v", ec.message());
      // Without the pause an error that persists, such as running out of file descriptors, would
      // make this loop spin and flood the log.
      asio::steady_timer pause(listener->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Accepted just before the close: not answered.
    if (info->closed.load()) break;
    // Takes its state as parameters, which live in the coroutine's frame. Captures would live in
    // the lambda object, which is gone after this turn of the loop while the handshake may still
    // be running.
    auto handshake = [](platform::net::Stream s,
                        platform::http::TlsChooser choose) -> asio::awaitable<void> {
      auto accepted = co_await platform::http::AcceptTls(s, std::string(), std::move(choose));
      if (!accepted) {
        Logf("[ERROR] TLS-ALPN challenge server: handshake: %v", accepted.error());
        co_return;
      }
      // The handshake alone proves control.
      accepted->stream.close();
    };
    // Fetched before the socket is moved, since the order in which call arguments are evaluated is
    // not fixed.
    auto ex = socket.get_executor();
    // Runs on its own, so a slow client does not hold up the next accept.
    asio::co_spawn(ex, handshake(platform::net::MakeTcpStream(std::move(socket)), choose),
                   platform::LogTaskEnd("certificates", "TLS-ALPN challenge handshake"));
  }
  info->done.Cancel();
}

// Counts one more user of the address's server and opens it when none runs; `start` launches
// the serving task on the new listener.
asio::awaitable<void> useServer(const std::string& address,
                                std::function<void(std::shared_ptr<solverInfo>)> start) {
  auto guard = co_await solversMu().Lock();
  auto info = solverFor(address);
  // Counted before the listen attempt and kept when it fails, because the matching CleanUp counts
  // down in either case. With the listener still null, the next user tries to open the address
  // again.
  info->count++;
  if (info->listener) co_return;
  auto listener = co_await listenTCP(address);
  if (!listener) {
    co_await handleListenErr(address, listener.error());
    co_return;
  }
  // Has to be set before start runs, as the serving tasks take the listener from info.
  info->listener = *listener;
  start(info);
}

// Counts one user less and closes the server when it was the last.
asio::awaitable<void> releaseServer(const std::string& address) {
  auto guard = co_await solversMu().Lock();
  auto info = solverFor(address);
  // If the address was never opened, closing skips the sockets and just removes the entry.
  if (--info->count <= 0) co_await closeSolverLocked(address, info);
}

}  // namespace

// httpSolver

httpSolver::httpSolver(std::shared_ptr<ACMEManager> acmeManager, std::string address)
    : acmeManager_(std::move(acmeManager)), address_(std::move(address)) {}

// The challenge arguments are not used: the handler of the ACMEManager does the answering, so one
// server can serve several challenges. A listen failure is dealt with inside useServer and does
// not make this fail.
asio::awaitable<Result<void>> httpSolver::Present(std::string, std::string, std::string) {
  auto challengeHandler = acmeManager_->HTTPChallengeHandler(
      std::make_shared<platform::http::ServeMux>());  // anything else: 404
  auto start = [challengeHandler](std::shared_ptr<solverInfo> info) {
    // One request per connection: the CA's validators do not reuse them.
    auto handler = platform::http::MakeHandler(
        [challengeHandler](platform::http::ResponseWriter& w,
                           platform::http::Request& r) -> asio::awaitable<void> {
          r.close = true;
          co_await challengeHandler->ServeHTTP(w, r);
        });
    info->httpServer = platform::http::Server::New(handler);
    auto serve = [](std::shared_ptr<solverInfo> info) -> asio::awaitable<void> {
      auto r = co_await info->httpServer->Serve(*info->listener);
      // An error after closed was set is the expected result of Close and stays out of the log.
      if (!r && !info->closed.load()) Logf("[ERROR] key auth HTTP server: %v", r.error());
    };
    // The completion handler also runs when the task ends by an exception, so done is cancelled in
    // any case and closeSolverLocked does not sit out its long sleep.
    asio::co_spawn(info->listener->get_executor(), serve(info),
                   [info](std::exception_ptr) { info->done.Cancel(); });
  };
  co_await useServer(address_, start);
  co_return platform::ok();
}

asio::awaitable<Result<void>> httpSolver::CleanUp(std::string, std::string, std::string) {
  co_await releaseServer(address_);
  co_return platform::ok();
}

// tlsALPNSolver

tlsALPNSolver::tlsALPNSolver(ConfigPtr config, std::string address)
    : config_(std::move(config)), address_(std::move(address)) {}

asio::awaitable<Result<void>> tlsALPNSolver::Present(std::string domain, std::string,
                                                     std::string keyAuth) {
  auto made = platform::acme::TLSALPN01ChallengeCert(domain, keyAuth);
  if (!made) co_return made.error();
  Certificate cert;
  cert.Tls.Chain = {made->der};
  cert.Tls.Key = made->key;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(made->der.data());
  cert.Tls.Leaf = X509Cert(d2i_X509(nullptr, &p, long(made->der.size())), X509_free);
  cert.Names = {domain};
  cert.hash = hashCertificateChain(cert.Tls.Chain);
  auto cache = config_->certCache;
  {
    // The block ends the lock before any co_await. The certificate is in the cache before the
    // server starts, so the first handshake can already find it.
    auto lock = cache->writeLock();
    cache->setKeyedLocked(platform::AsciiLower(domain) + std::string(kTLSALPNCacheSuffix),
                          std::move(cert));
  }

  auto settings = config_->TLSServerSettings();
  if (!settings) {
    // No server has been counted yet, so taking the cache entry back undoes everything done so
    // far.
    auto lock = cache->writeLock();
    cache->eraseKeyedLocked(platform::AsciiLower(domain) + std::string(kTLSALPNCacheSuffix));
    co_return settings.error();
  }
  // Runs only when this call opens the listener. If a server is already up on the address, this
  // challenge adds just its cache entry and one to the count.
  auto start = [config = config_, choose = settings->Chooser()](std::shared_ptr<solverInfo> info) {
    info->config = config;
    asio::co_spawn(info->listener->get_executor(), serveTLSALPN(info, choose),
                   [info](std::exception_ptr) { info->done.Cancel(); });
  };
  co_await useServer(address_, start);
  co_return platform::ok();
}

// Removes the cache entry under the key Present used, then gives up this challenge's share of the
// server; others on the same address keep it running.
asio::awaitable<Result<void>> tlsALPNSolver::CleanUp(std::string domain, std::string, std::string) {
  auto cache = config_->certCache;
  {
    auto lock = cache->writeLock();
    cache->eraseKeyedLocked(platform::AsciiLower(domain) + std::string(kTLSALPNCacheSuffix));
  }
  co_await releaseServer(address_);
  co_return platform::ok();
}

asio::awaitable<int> challengeServerUsers(std::string address) {
  auto guard = co_await solversMu().Lock();
  // Uses find rather than solverFor, which would add an entry for an address that was merely asked
  // about.
  auto it = solvers().find(address);
  co_return it == solvers().end() ? 0 : it->second->count;
}

}  // namespace quelt::pellory
