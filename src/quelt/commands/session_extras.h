// The pieces of a tunnel session the run loop starts beside the pool: the local gateway, the port
// maps with the SOCKS listener, and the certificate facade's view of automatic certificates.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "quelt/configuration.h"
#include "tunnel/conn_pool.h"
#include "vadrel/encoding/json/time.h"

namespace quelt::commands {

// The running local gateway of one session.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual void Release() = 0;
};

// Starts the gateway on the record's ports over the session's pool; a failure is returned after
// the gateway was released.
Result<std::shared_ptr<Gateway>> initGateway(const GatewayConfig& ports,
                                             const std::shared_ptr<tunnel::ConnPool>& pool,
                                             const boost::asio::any_io_executor& executor);

// The port maps and the SOCKS listener over the session's pool (a map that cannot listen gets a
// warning line), and their shut-down.
void startPortMaps(const std::shared_ptr<tunnel::ConnPool>& pool,
                   const boost::asio::any_io_executor& executor);
void shutdownPortMaps();

// The certificate facade: its staging switch, a domain's certificate expiry once the
// certificate is available (none before), and the end of its background jobs at shutdown.
void setCertStaging(bool staging);
boost::asio::awaitable<void> stopCertificates();
boost::asio::awaitable<std::optional<vadrel::encoding::json::Time>> availableCertExpiry(
    std::string domain);

}  // namespace quelt::commands
