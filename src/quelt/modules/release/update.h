// Self-update: fetch the newest client release for this platform, verify it, unpack its
// executable into the update store (updates/<version>/ in the configuration folder), check that
// it runs, and describe it as the configuration's "update" record. The caller stores that record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "platform/error.h"
#include "quelt/configuration.h"

namespace quelt::release {

// How long the check run of a stored executable may take.
inline constexpr std::chrono::seconds CheckRunLimit{10};

// force skips the test that the newest release is newer than `version` (the running client's);
// enable is copied into the result. Reads the configuration's mode and folder.
boost::asio::awaitable<Result<ClientUpdate>> Update(bool force, bool enable, std::string version);

}  // namespace quelt::release
