#include "quelt/modules/resolver/port_resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "platform/net/address.h"
#include "platform/net/descriptors.h"
#include "quelt/modules/resolver/dial.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/conn.h"
#include "tunnel/relay_conn.h"
#include "tunnel/task.h"

namespace quelt::resolver {

using platform::ok;

namespace {

// The local connection's descriptor counts against the budget for as long as the relay runs.
boost::asio::awaitable<void> relay(platform::net::Stream flow, platform::net::Stream local,
                                   platform::net::DescriptorSlot) {
  co_await tunnel::RelayConn(std::move(flow), std::move(local));
}

}  // namespace

boost::asio::awaitable<Result<void>> Port::Resolve(std::uint64_t flowID,
                                                   std::shared_ptr<tunnel::Conn> conn) {
  if (flowID != flowID_) {
    conn->Close();
    co_return Error("flow does not match resolver...");
  }
  auto start = std::chrono::steady_clock::now();
  trace::Debug("[tcp]: received tcp connection...");
  // No co_await inside a conditional expression: GCC miscompiles the temporaries there.
  auto slot = platform::net::TakeDescriptorSlot();
  Result<platform::net::Stream> local = Error("too many open connections");
  if (slot)
    local = co_await getConnection(platform::net::JoinHostPort(dest_, std::to_string(port_)));
  if (!local) {
    // Tells the server the destination is unreachable before the flow ends.
    (void)conn->WriteFrame(tunnel::ConnError);
    conn->Close();
    trace::Debug("[tcp]: failed to establish connection");
    co_return local.error();
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  trace::Debugf("[tcp]: established relay connection %dms", took.count());
  conn->SetClient(*local);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, relay(platform::net::Stream(conn), *local, std::move(slot)),
                        tunnel::LogTaskEnd("tcp relay"));
  co_return ok();
}

}  // namespace quelt::resolver
