// The client of the API that an edge server or a self-hosted relay server offers to tunnel
// clients under /api/v1.0/: log-in with the server key, registration, keep-alive and log-out,
// tunnel renaming, rule registration, public ports, client releases, and PoolConnect, which
// turns a fresh connection into a data connection of the tunnel. The cookie jar carries the
// server's session from Auth to every later call. Safe for use by many tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferrovane/json_call.h"
#include "ferrovane/software.h"
#include "hubs/api_records.h"
#include "hubs/pool_errors.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/net/stream.h"

namespace quelt::hubs {

using ferrovane::Replied;
template <class T>
using Call = boost::asio::awaitable<Result<T>>;

class Client {
 public:
  // `address` is the base URL, such as "https://" + server host; useDOH resolves the API calls'
  // host names through DNS-over-HTTPS.
  static Result<std::shared_ptr<Client>> NewClientWithAddr(std::string address, bool useDOH);

  const std::string& Address() const { return address_; }
  bool Tls() const { return tls_; }

  // Refused: the reply and the server's "message".
  boost::asio::awaitable<Replied<AuthResponse>> Auth(std::string key, std::string version,
                                                     std::string os, std::string arch,
                                                     bool updated);
  // Refused: the reply and the server's "message". No request: an error without a call.
  boost::asio::awaitable<Replied<RegisterResponse>> Register(
      std::optional<RegisterRequest> request);
  // Refused: the reply and the server's "error".
  boost::asio::awaitable<Replied<BasicResponse>> DeleteAuthKey(std::string key);

  // Refused: the server's "error". `timeout` replaces the API call's own limit.
  Call<BasicResponse> Logout(std::optional<platform::net::Duration> timeout = std::nullopt);
  Call<BasicResponse> KeepAlive();
  Call<BasicResponse> EditTunnel(std::string name, std::string hostname);
  Call<std::vector<ferrovane::Software>> ClientReleases();

  // Not judged: the caller reads the per-rule results.
  Call<RelayResponse> MakeRelay(RelayRequest request);
  Call<RelayResponse> DropRelay(RelayRequest request);
  Call<PortMgmtResponse> AllocatePort();
  Call<PortMgmtResponse> ReleasePort(PortRequest request);

  // A data connection: the server's 200 turns the connection into a stream of frames, which
  // starts with any bytes that arrived behind the reply's head. Any other status:
  // MaxPoolConnErr. No connection stays open after a failure.
  Call<platform::net::Stream> PoolConnect();

  Client(std::string address, bool tls, bool useDOH);

 private:
  std::string address_;
  bool tls_ = false;
  std::shared_ptr<platform::http::Client> http_;
  // Data connections go direct and always resolve through DNS-over-HTTPS, with the API's jar.
  std::shared_ptr<platform::http::Client> pool_;
};

}  // namespace quelt::hubs
