// Name lookups through the JSON interface of a DNS-over-HTTPS resolver, over the pooled
// resolver connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "doh/response.h"
#include "platform/error.h"

namespace quelt::doh {

// One query for `name` and record `type` (TypeA, TypeAAAA, ...).
boost::asio::awaitable<Result<Response>> Lookup(std::string name, int type);

// Lookup(name, TypeA).
boost::asio::awaitable<Result<Response>> LookupAddr(std::string name);

}  // namespace quelt::doh
