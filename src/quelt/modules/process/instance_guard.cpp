/*
 * Detects another instance by connecting to the loopback port held in the configuration's monitor
 * record, and makes this process detectable in the same way. The two checks only read the record;
 * acquiring binds a random port, starts a detached accept task and then writes the record. A
 * caller therefore has to check before it acquires, or the check would connect to its own
 * listener. The record is shared state, read and written here under the configuration mutex.
 */
#include "quelt/modules/process/instance_guard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "platform/net/dial.h"
#include "quelt/configuration.h"
#include "quelt/modules/trace/trace.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::process {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accept errors are passed over, but a failing accept (say, out of descriptors) is retried
// after a pause rather than in a tight loop.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// Completion handler body for the spawned tasks: a null pointer means the task ended normally.
// Rethrowing is how the message is reached, and the catch-all keeps exceptions not derived from
// std::exception from escaping into the executor.
void logTaskFailure(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    trace::Errorf("%s failed - %s", task, ex.what());
  } catch (...) {
    trace::Errorf("%s failed", task);
  }
}

// The coroutine owns the socket and holds it open for the linger time without reading or writing.
// Each connection gets its own task, so accepting the next one does not wait for this second to
// pass.
asio::awaitable<void> closeLater(tcp::socket socket) {
  asio::steady_timer timer(socket.get_executor(), kAcceptedLinger);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  socket.close(ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing or cancelling the acceptor ends the loop; other errors take the pause below and are
    // retried.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, closeLater(std::move(socket)), [](std::exception_ptr e) {
      logTaskFailure("instance guard: closing a monitor connection", e);
    });
  }
}

// Each step runs only while `ec` is still clear, so the error returned is that of the first step
// that failed.
Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  tcp::endpoint endpoint(kLoopback, port);
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind, since the option affects how the address is bound.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return Error(ec.message(), ec);
}

// With draws from 0 to 19999 the port lies in 30000 to 49999, so the cast to 16 bits loses
// nothing.
std::uint16_t randomPort() {
  return static_cast<std::uint16_t>(kPortBase + vadrel::crypto::rand::Num(kPortRange));
}

}  // namespace

asio::awaitable<Result<bool>> Check() {
  std::int32_t port = 0;
  {
    // The port is copied out and the mutex released before the first co_await, so it is never held
    // across a suspension.
    std::lock_guard lock(configurationMutex());
    if (configuration().Monitor) port = configuration().Monitor->Port;
  }
  // Zero stands for no record. The range test precedes the narrowing cast, which would turn 70000
  // into port 4464.
  if (port <= 0 || port > 65535) co_return false;
  auto stream = co_await platform::net::Dial("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!stream) co_return false;
  stream->close();
  co_return true;
}

asio::awaitable<Result<bool>> CheckWithWait() {
  auto wait =
      kCheckWaitBase + std::chrono::milliseconds(vadrel::crypto::rand::Num(kCheckWaitRangeMs));
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await Check();
}

Result<void> Acquire(const asio::any_io_executor& executor) {
  return Acquire(executor, randomPort);
}

Result<void> Acquire(const asio::any_io_executor& executor,
                     const std::function<std::uint16_t()>& pickPort) {
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  // Stops at the first port that could be opened, so `port` then still holds the number the
  // listener is bound to.
  for (int i = 0; i < kPortTries && !acceptor; ++i) {
    port = pickPort();
    if (auto r = listenOn(executor, port)) acceptor.emplace(std::move(*r));
  }
  if (!acceptor) return Error("could not port to listen on");

  // The listener lives as long as the engine: nothing in the process closes it.
  asio::co_spawn(executor, acceptLoop(std::move(*acceptor)),
                 [](std::exception_ptr e) { logTaskFailure("instance guard: listener", e); });

  {
    // Held in memory also when the save fails: the listener is open either way.
    std::lock_guard lock(configurationMutex());
    configuration().Monitor = MonitorConfig{port};
  }
  return SaveConfiguration();
}

}  // namespace quelt::process
