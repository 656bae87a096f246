// The task that reports the state of a session's automatic certificates: it watches them for up
// to 90 s and then prints one table of their states.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "hubs/http_service.h"

namespace quelt::commands {

inline constexpr std::chrono::seconds certPollInterval{5};
inline constexpr std::chrono::seconds certPollLimit{90};

boost::asio::awaitable<void> printCertsLE(std::vector<std::shared_ptr<hubs::HttpService>> https);

}  // namespace quelt::commands
