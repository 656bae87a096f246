// Port maps and the local SOCKS listener of a tunnel session. Each port map listens on a local
// port (all IPv4 interfaces) and joins every connection, through a SOCKS5 CONNECT made here, to
// the map's destination as the server sees it; the SOCKS listener (loopback) passes its
// connections unchanged to the server's SOCKS service.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "hubs/port_map.h"
#include "platform/error.h"
#include "tunnel/conn_pool.h"

namespace quelt::portmap {

// A port map that got no listener, and why.
struct ListenFailure {
  hubs::PortMap map;
  Error error;
};

// Opens the SOCKS listener and the port-map listeners from the configuration (taking its lock)
// and keeps the pool. Failures are logged; the maps left without a listener are also returned,
// for the console. Accept loops run on `executor`.
std::vector<ListenFailure> Start(const std::shared_ptr<tunnel::ConnPool>& pool,
                                 const boost::asio::any_io_executor& executor);
// Closes every listener; relayed connections carry on. The pool is kept.
void Shutdown();
// Reopens the port-map listeners from the configuration as it is now; the caller holds the
// configuration lock. Refused before Start and once the kept pool is released.
Result<void> RefreshPortMaps();

// Tests: the ports the open listeners got (the SOCKS listener's, 0 when none, first).
std::vector<int> listeningPorts();
// Tests: forgets pool and listeners.
void resetForTests();

}  // namespace quelt::portmap
