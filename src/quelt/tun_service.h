// The hub session: the one server-API client through which the running tunnel talks to its
// edge or relay server, made and logged in on first use with the configuration's server host
// and key, and dropped by CloseTunService. One async lock covers making, logging in and
// dropping, so concurrent callers never make two sessions or use one that is being logged out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "hubs/api_records.h"
#include "hubs/client.h"
#include "platform/error.h"

namespace quelt {

struct TunService {
  std::shared_ptr<hubs::Client> client;    // none after a failure
  std::optional<hubs::AuthResponse> auth;  // only from the call that logged in
  std::optional<Error> error;
};

// The existing session's client, else a new one that has just logged in.
boost::asio::awaitable<TunService> GetTunService();
// The pool size that the last successful log-in granted.
std::int64_t GetTunMaxPool();
// Logs out (ignoring the result) and forgets the session; nothing without one.
boost::asio::awaitable<void> CloseTunService();
// Tests: forgets the session without logging out.
void ResetTunService();

}  // namespace quelt
