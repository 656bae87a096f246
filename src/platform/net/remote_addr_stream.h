// A stream that reports a chosen remote address, so that an in-process server sees the internet
// client behind a flow instead of an in-memory pipe. Everything else is the inner stream's.
#pragma once

#include <string>

#include "platform/net/stream.h"

namespace quelt::platform::net {

Stream WithRemoteAddress(Stream inner, std::string remoteAddress);

}  // namespace quelt::platform::net
