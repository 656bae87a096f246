// A stream that first gives back bytes already read from it (a sniffed record header), then
// reads on from the inner stream. Writes and everything else are the inner stream's.
#pragma once

#include <string>

#include "platform/net/stream.h"

namespace quelt::platform::http {

net::Stream WithReplayedBytes(net::Stream inner, std::string bytes);

}  // namespace quelt::platform::http
