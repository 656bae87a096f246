// What the rule, port and software endpoints share: one lock that keeps their requests from
// interleaving (they call the server in the middle of a change), the configuration's save off
// the engine threads, and the BasicResponse replies they fail with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "hubs/api_records.h"
#include "platform/async_mutex.h"
#include "platform/error.h"

namespace quelt::api {

// Held by a request from its first change of the configuration until its save or reply. The
// configuration lock itself is taken only around each change and the save, never across a call
// to the server.
platform::AsyncMutex& ruleRequestLock();

// Saves the configuration on the blocking pool (SaveConfiguration: the edit lock is waited for
// without the configuration lock).
boost::asio::awaitable<Result<void>> saveConfiguration();

hubs::BasicResponse failed(std::string error, std::string message = {});

}  // namespace quelt::api
