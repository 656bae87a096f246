// Opening a client connection to an origin: directly or through an http/https proxy (CONNECT
// for TLS origins), then TLS with the origin's name when the origin is https.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/net/stream.h"

namespace quelt::platform::http {

struct ConnectPlan {
  Endpoint target;
  std::optional<boost::urls::url> proxy;
};

struct ConnectSettings {
  Dialer dial;
  net::TlsContext tls;
  net::Duration handshakeTimeout;
  std::size_t maxHeaderSize;
};

// What identifies connections that may serve each other's requests.
std::string ConnectionKey(const ConnectPlan& plan);

// "Basic ..." from the proxy URL's user information; empty without any.
std::string ProxyAuthorization(const boost::urls::url_view& proxy);

// `onStream` learns each stream as soon as it exists, so a caller's time limit can close it.
boost::asio::awaitable<Result<net::Stream>> OpenConnection(
    const ConnectPlan& plan, const ConnectSettings& settings,
    const std::function<void(const net::Stream&)>& onStream);

}  // namespace quelt::platform::http
