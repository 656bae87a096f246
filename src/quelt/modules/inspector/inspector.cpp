#include "quelt/modules/inspector/inspector.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/format.h"
#include "platform/http/file_server.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "quelt/configuration.h"
#include "quelt/modules/inspector/capture.h"
#include "quelt/modules/inspector/feed.h"
#include "quelt/modules/inspector/folders.h"
#include "quelt/modules/inspector/page.h"
#include "tunnel/task.h"
#include "vadrel/crypto/rand/rand.h"
#include "vadrel/encoding/json/encode.h"

namespace quelt::inspector {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

constexpr int kListenTries = 10;
// Events a page may lag behind before it is dropped; a stalled page never holds up a capture.
constexpr std::size_t kClientQueue = 256;
// The bytes of "update" events a page may lag behind: an event of captured markup is several times
// the size of its request, so a count alone would let a stalled page hold many MiB.
constexpr std::size_t kClientQueueBytes = 8 << 20;

std::atomic<int> port{4000};

// Made once per run, before the server starts; read only after.
const std::string& token() {
  static const std::string t = vadrel::crypto::rand::String(48);
  return t;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Where the page puts the token on each of its requests.
constexpr std::string_view kTokenHeader = "X-Inspector-Token";

// The token rides on each request itself, never in a cookie: a browser sends cookies to every
// port of the host, and along with requests that other pages make. The header is sent only by
// the page's own scripts; the query serves the printed address and the event feed, which cannot
// carry a header. Replaying is an action, so it takes the header alone.
bool tokenGiven(const http::Request& r, bool queryToo) {
  const auto header = r.header.find(kTokenHeader);
  if (header != r.header.end()) return sameSecret(header->value(), token());
  return queryToo && sameSecret(r.QueryValue("token"), token());
}

void consoleLine(const std::string& text) {
  std::cout << text << std::flush;
}

// One open event feed: its events queue here and a task of its own writes them out.
struct FeedClient {
  FeedClient(const asio::any_io_executor& ex, std::shared_ptr<http::WebSocket> socket)
      : ws(std::move(socket)), queue(ex, kClientQueue) {}
  std::shared_ptr<http::WebSocket> ws;
  // Each event with the bytes it counts against kClientQueueBytes (0 for the "init").
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, std::size_t)>
      queue;
  // Counted bytes queued or being written; changed under the feed's lock.
  std::size_t pending = 0;
};

struct Broadcaster {
  std::mutex mutex;
  std::vector<std::shared_ptr<FeedClient>> clients;
  bool ready = false;
};

Broadcaster& feed() {
  static Broadcaster b;
  return b;
}

std::string eventText(const std::string& type, Json requests) {
  Json event = Json::object();
  event["type"] = type;
  event["requests"] = requests.empty() ? Json(nullptr) : std::move(requests);
  event["responses"] = nullptr;
  return vadrel::encoding::json::Marshal(event) + "\n";
}

// Under the feed's lock: queues `text` for every client; a client whose queue is full or closed,
// or that would lag more than kClientQueueBytes behind, is dropped.
void sendLocked(Broadcaster& b, const std::string& text) {
  std::vector<std::shared_ptr<FeedClient>> kept;
  for (auto& c : b.clients) {
    const bool room = c->pending == 0 || c->pending + text.size() <= kClientQueueBytes;
    if (room && c->queue.try_send(boost::system::error_code{}, text, text.size())) {
      c->pending += text.size();
      kept.push_back(c);
    } else {
      c->queue.close();
      c->ws->Close();
    }
  }
  b.clients = std::move(kept);
}

asio::awaitable<void> writeEvents(std::shared_ptr<FeedClient> client) {
  Broadcaster& b = feed();
  for (;;) {
    auto [ec, text, counted] =
        co_await client->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const bool wrote = static_cast<bool>(co_await client->ws->WriteText(text));
    {
      std::lock_guard lock(b.mutex);
      client->pending -= counted;
    }
    if (!wrote) break;
  }
  client->queue.close();
  client->ws->Close();
}

// The Host a page of this server is reached under.
bool localHost(std::string_view host) {
  const std::string p = std::to_string(port.load());
  return host == "127.0.0.1:" + p || host == "localhost:" + p || host == "[::1]:" + p;
}

void forbid(http::ResponseWriter& w) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(403);
}

UID idOf(const http::Request& r) {
  return UIDFromString(r.QueryValue("id"));
}

asio::awaitable<void> home(http::ResponseWriter& w, http::Request& r) {
  const std::string nonce = vadrel::crypto::rand::String(24);
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.Header().set("Content-Security-Policy",
                 platform::Sprintf("default-src 'none'; script-src 'nonce-%s'; style-src "
                                   "'nonce-%s'; img-src 'self' data:; connect-src 'self' ws://%s; "
                                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                                   nonce, nonce, r.host));
  w.WriteHeader(200);
  (void)co_await w.Write(HomePage(nonce));
}

// A capture file as the answer: 404 when there is none, 500 and a console line when it cannot
// be read.
asio::awaitable<void> serveFile(http::ResponseWriter& w, std::optional<std::string> path,
                                const char* what) {
  if (!path) {
    w.WriteHeader(404);
    co_return;
  }
  if (auto copied = co_await CopyFile(*path, w); !copied) {
    w.WriteHeader(500);
    consoleLine(platform::Sprintf("[inspector]: error copying http %s contents - %s\n", what,
                                  copied.error()));
  }
}

asio::awaitable<void> requestFile(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> path;
  if (auto request = GetRequestForID(idOf(r))) {
    std::lock_guard lock(RequestLock());
    path = request->RequestFilename;
  }
  co_await serveFile(w, std::move(path), "request");
}

asio::awaitable<void> responseFile(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> path;
  if (auto response = GetResponsesForRequest(idOf(r))) path = response->ResponseFilename;
  co_await serveFile(w, std::move(path), "response");
}

asio::awaitable<void> replay(http::ResponseWriter& w, http::Request& r) {
  if (!tokenGiven(r, false)) {
    forbid(w);
    co_return;
  }
  auto request = GetRequestForID(idOf(r));
  if (!request) {
    w.WriteHeader(404);
    co_return;
  }
  (void)co_await Replay(request);
  w.WriteHeader(200);
}

asio::awaitable<void> events(http::ResponseWriter& w, http::Request& r) {
  if (r.header["Origin"].empty()) {
    forbid(w);
    co_return;
  }
  auto socket = co_await http::WebSocket::Accept(w, r);
  if (!socket) co_return;
  auto client = std::make_shared<FeedClient>(co_await asio::this_coro::executor, *socket);
  {
    // The newcomer's "init" is queued before any later "update" can be.
    std::lock_guard requests(RequestLock());
    Json list = Json::array();
    for (const auto& c : GetRequestsLocked()) list.push_back(RecordJson(*c));
    Broadcaster& b = feed();
    std::lock_guard lock(b.mutex);
    b.clients.push_back(client);
    (void)client->queue.try_send(boost::system::error_code{}, eventText("init", std::move(list)),
                                 std::size_t{0});
  }
  asio::co_spawn(co_await asio::this_coro::executor, writeEvents(client),
                 tunnel::LogTaskEnd("inspector events"));
  co_await (*socket)->DiscardUntilClosed();
  client->queue.close();
}

// The asset folder below "/assets/".
class Assets final : public http::Handler {
 public:
  explicit Assets(fs::path root) : files_(std::make_shared<http::FileServer>(std::move(root))) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    constexpr std::string_view prefix = "/assets";
    r.path = r.path.substr(prefix.size());
    if (r.rawPath.starts_with(prefix)) r.rawPath = r.rawPath.substr(prefix.size());
    co_await files_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::FileServer> files_;
};

// Every answer: only for this machine's own pages, never sniffed, and captured content that a
// browser opens on its own runs nothing.
class Guard final : public http::Handler {
 public:
  explicit Guard(std::shared_ptr<http::Handler> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    w.Header().set("X-Content-Type-Options", "nosniff");
    // The page's address holds the token: no link followed from it may pass that on.
    w.Header().set("Referrer-Policy", "no-referrer");
    const std::string origin(r.header["Origin"]);
    if (!localHost(r.host) ||
        (!origin.empty() && (!origin.starts_with("http://") || !localHost(origin.substr(7)))) ||
        !tokenGiven(r, true)) {
      forbid(w);
      co_return;
    }
    w.Header().set("Content-Security-Policy", "sandbox; default-src 'none'");
    co_await inner_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::Handler> inner_;
};

Result<void> makeFolder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error("mkdir " + path.string() + ": " + ec.message(), ec);
  return platform::ok();
}

asio::awaitable<void> serve(std::shared_ptr<http::Server> server,
                            std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  (void)co_await server->Serve(*acceptor);
}

}  // namespace

void PublishUpdate(const Json& record) {
  Broadcaster& b = feed();
  std::lock_guard lock(b.mutex);
  if (b.clients.empty()) return;
  Json list = Json::array();
  list.push_back(record);
  sendLocked(b, eventText("update", std::move(list)));
}

int Port() {
  return port.load();
}

std::string Token() {
  return token();
}

std::string PageURL() {
  return platform::Sprintf("http://127.0.0.1:%d/?token=%s", port.load(), token());
}

Result<void> Init(const asio::any_io_executor& executor) {
  std::string dir;
  {
    std::lock_guard lock(configurationMutex());
    dir = configuration().DirPath;
  }
  const fs::path base = fs::path(dir) / "inspector";
  Folders folders{(base / "requests").string(), (base / "response").string(),
                  (base / "assets").string()};
  for (const auto& path : {base.string(), folders.requests, folders.responses, folders.assets})
    if (auto made = makeFolder(path); !made) return made.error();
  SetCaptureFolders(folders);

  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
  Error last;
  bool listening = false;
  for (int i = 0; i < kListenTries && !listening; ++i) {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port.load()));
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      listening = true;
      break;
    }
    last = Error(platform::Sprintf("listen tcp 127.0.0.1:%d: %s", port.load(), ec.message()), ec);
    acceptor->close(ec);
    ++port;
  }
  if (!listening) return last;

  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/", http::MakeHandler(home));
  mux->Handle("/request", http::MakeHandler(requestFile));
  mux->Handle("/response", http::MakeHandler(responseFile));
  mux->Handle("/replay", http::MakeHandler(replay));
  mux->Handle("/events", http::MakeHandler(events));
  mux->Handle("/assets/", std::make_shared<Assets>(folders.assets));
  auto server = http::Server::New(std::make_shared<Guard>(mux));
  asio::co_spawn(executor, serve(server, acceptor), tunnel::LogTaskEnd("inspector server"));
  return platform::ok();
}

void Close() {
  const Folders folders = CaptureFolders();
  for (const auto& path : {folders.requests, folders.responses, folders.assets}) {
    if (path.empty()) continue;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

}  // namespace quelt::inspector
