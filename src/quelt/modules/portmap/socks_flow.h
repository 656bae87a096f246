// The SOCKS flow: an outbound flow to the tunnel server's SOCKS5 service. Port maps and the
// gateway run the SOCKS5 handshake on it themselves and then hand it to their local client.
// During the handshake the flow's local end is a buffer that the handshake reads from; the hand
// over writes what the destination sent after the reply to the client before anything later,
// so a server-first protocol loses no byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/net/stream.h"
#include "tunnel/conn.h"
#include "tunnel/conn_pool.h"
#include "tunnel/flow.h"

namespace quelt::portmap {

inline constexpr std::string_view socksFlowHost = "talvik-internal-socks-server";
inline constexpr std::int64_t socksFlowPort = -9001;
// Each exchange of a SOCKS5 handshake made for a local client.
inline constexpr std::chrono::seconds kSocksHandshakeTimeout{5};

const tunnel::Flow& socksFlow();

class HandOverEnd;

struct SocksFlow {
  platform::net::Stream near;  // the handshake side: reads what the server sent, writes to it
  std::shared_ptr<tunnel::Conn> flow;
  std::shared_ptr<HandOverEnd> end;
};

// Opens the SOCKS flow on the pool ("no relays available" without a data connection). Nothing is
// sent until the handshake writes; everything after this runs on the flow's executor.
Result<SocksFlow> connectToSocks(const std::shared_ptr<tunnel::ConnPool>& pool);

// Makes `client` (already on the flow's executor) the flow's local connection, after writing it
// what arrived beyond the handshake.
boost::asio::awaitable<Result<void>> HandOver(SocksFlow& socks, platform::net::Stream client);

// The whole road for one local client: SOCKS5 CONNECT to destination:port, hand-over, then the
// relay until either side ends. A failed handshake closes the client and the flow and is
// returned; the relay's end is not an error. Runs on the flow's executor.
boost::asio::awaitable<Result<void>> ServeThroughSocks(SocksFlow socks,
                                                       platform::net::Stream client,
                                                       std::string destination, std::uint16_t port);

}  // namespace quelt::portmap
