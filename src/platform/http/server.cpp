/*
 * Accepts connections and serves each in a coroutine of its own until the listener ends or Close()
 * is called. The Serve and ServeTls overloads register a stopper and enter acceptLoop, which hands
 * every accepted stream to spawnConn; an empty TlsChooser travelling along that path selects plain
 * HTTP. ServeConn brackets RunConnection with track and untrack, so that Close() can reach open
 * streams. The mutex guards closed_, conns_ and stoppers_ and is held only for short changes to
 * them, not across a co_await or a callback.
 */
#include "platform/http/server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/server_conn.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_context.h"
#include "platform/shards.h"

namespace quelt::platform::http {
namespace asio = boost::asio;

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

// The server must be owned by a shared_ptr, since serving calls shared_from_this, which throws
// bad_weak_ptr on an object without such an owner.
std::shared_ptr<Server> Server::New(std::shared_ptr<Handler> handler, ServerOptions options) {
  return std::make_shared<Server>(std::move(handler), std::move(options));
}

std::shared_ptr<void> Server::newConnValue(const net::Stream& accepted) const {
  return options_.connValue ? options_.connValue(accepted) : nullptr;
}

void Server::logError(std::string_view text) const {
  if (options_.errorLog) options_.errorLog(text);
}

void Server::track(const net::Stream& stream) {
  bool closed;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed) conns_.insert(stream.shared());
  }
  // A stream that arrives after Close() took the set would otherwise be missed by it, so it is
  // closed here, outside the lock. RunConnection still runs on it and finds it closed.
  if (closed) stream.close();
}

void Server::untrack(const net::Stream& stream) {
  std::lock_guard lock(mutex_);
  // Erasing does nothing when Close() has already emptied the set.
  conns_.erase(stream.shared());
}

void Server::Close() {
  std::unordered_set<std::shared_ptr<net::StreamImpl>> conns;
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(mutex_);
    // Setting the flag and taking both lists under one lock leaves no gap: a stream is either in
    // the set taken here or sees closed_ in track. The callbacks run after the lock is released,
    // so one that re-enters the server cannot deadlock. A second call finds both lists empty.
    closed_ = true;
    conns.swap(conns_);
    stoppers.swap(stoppers_);
  }
  for (auto& stop : stoppers) stop();
  for (auto& c : conns) c->close();
}

asio::awaitable<void> Server::ServeConn(net::Stream stream) {
  auto self = shared_from_this();  // the connection may outlive its owner's reference
  track(stream);
  co_await RunConnection(*this, stream, std::nullopt, newConnValue(stream));
  untrack(stream);
}

void Server::spawnConn(net::Stream stream, TlsChooser choose) {
  auto self = shared_from_this();
  // On the shard the connection lives on (its flow's, for an in-memory one): no strand needed.
  asio::co_spawn(
      stream.get_executor(),
      [self, stream, choose = std::move(choose)]() -> asio::awaitable<void> {
        if (choose)
          co_await self->ServeTlsConn(stream, choose);
        else
          co_await self->ServeConn(stream);
      },
      [self, stream](std::exception_ptr e) {
        // An exception that escapes the coroutine ends up here and costs only this connection. The
        // handler holds its own copy of the stream so that it can still close it.
        if (!e) return;
        stream.close();
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          self->logError(std::string("http: connection task failed: ") + ex.what());
        } catch (...) {
          self->logError("http: connection task failed");
        }
      });
}

asio::awaitable<Result<void>> Server::acceptLoop(AcceptFn accept, TlsChooser choose) {
  // The loop uses the server after every accept: keep it alive even when its owner lets go.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Error("http: Server closed");
    }
    auto stream = co_await accept();
    if (!stream) {
      {
        std::lock_guard lock(mutex_);
        // Close() makes a pending accept fail, so the flag is checked again to report the shutdown
        // rather than the listener's error.
        if (closed_) co_return Error("http: Server closed");
      }
      // The match is on the error's text, which acceptTcp produces for a closed or cancelled
      // acceptor. If that wording changes, the loop retries with delays instead of returning.
      if (stream.error().text().starts_with("listener closed")) co_return stream.error();
      // Temporary failures (out of descriptors and the like) back off instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      // The delays run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms; one successful accept
      // resets them.
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    spawnConn(std::move(*stream), choose);
  }
}

asio::awaitable<Result<void>> Server::Serve(Listener& listener) {
  {
    // Registered before the first accept. If Close() came earlier, its flag ends the loop at the
    // first check instead.
    std::lock_guard lock(mutex_);
    stoppers_.push_back([&listener] { listener.Close(); });
  }
  co_return co_await acceptLoop([&listener] { return listener.Accept(); }, TlsChooser());
}

asio::awaitable<Result<void>> Server::ServeTls(Listener& listener, TlsChooser choose) {
  {
    std::lock_guard lock(mutex_);
    stoppers_.push_back([&listener] { listener.Close(); });
  }
  co_return co_await acceptLoop([&listener] { return listener.Accept(); }, std::move(choose));
}

asio::awaitable<Result<void>> Server::ServeTls(Listener& listener, TlsContextFor contextFor) {
  return ServeTls(listener, ChooseContext(std::move(contextFor)));
}

namespace {

asio::awaitable<Result<net::Stream>> acceptTcp(asio::ip::tcp::acceptor& acceptor) {
  // Accepted connections belong to no data connection: they are spread over the shards.
  auto [ec, socket] = co_await acceptor.async_accept(SpreadExecutor(acceptor.get_executor()),
                                                     asio::as_tuple(asio::use_awaitable));
  // Close() cancels the pending accept, which shows up as operation_aborted; the is_open test
  // catches a closed acceptor whatever code it gave. Other errors keep the "accept" context and
  // are retried by acceptLoop.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      !acceptor.is_open())
    co_return Error("listener closed", ec);
  if (ec) co_return Error::context("accept", Error(ec));
  co_return net::MakeTcpStream(std::move(socket));
}

}  // namespace

asio::awaitable<Result<void>> Server::Serve(asio::ip::tcp::acceptor& acceptor) {
  // The empty chooser makes this plain HTTP despite the name of the function it calls, so both
  // kinds share one acceptor stopper.
  return ServeTls(acceptor, TlsChooser());
}

asio::awaitable<Result<void>> Server::ServeTls(asio::ip::tcp::acceptor& acceptor,
                                               TlsContextFor contextFor) {
  return ServeTls(acceptor, ChooseContext(std::move(contextFor)));
}

asio::awaitable<Result<void>> Server::ServeTls(asio::ip::tcp::acceptor& acceptor,
                                               TlsChooser choose) {
  // The caller owns the acceptor and may destroy it once this returns, so the stopper touches it
  // only while the loop still runs. The acceptor is not thread-safe: cancel it on its executor.
  auto serving = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(mutex_);
    stoppers_.push_back([&acceptor, serving] {
      if (!*serving) return;
      asio::post(acceptor.get_executor(), [&acceptor, serving] {
        // Checked again because the loop may have ended, and the acceptor with it, while this step
        // waited in the queue. The flag is shared, so it outlives both.
        if (!*serving) return;
        boost::system::error_code ignored;
        acceptor.cancel(ignored);
      });
    });
  }
  auto result = co_await acceptLoop([&acceptor] { return acceptTcp(acceptor); }, std::move(choose));
  *serving = false;
  co_return result;
}

Result<net::TlsContext> HttpsServerContext(std::string_view certChainPem, std::string_view keyPem) {
  // Offering only HTTP/1.1 in ALPN keeps clients from choosing HTTP/2, which the connection loop
  // does not speak.
  return net::ServerTlsContext(certChainPem, keyPem, {"http/1.1"});
}

}  // namespace quelt::platform::http
