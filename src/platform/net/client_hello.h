// The server name of a TLS ClientHello (RFC 5246 7.4.1.2 with the server_name extension of
// RFC 6066 section 3), read from the handshake message without trusting any length in it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace quelt::platform::net {

// `message` is the body of the first TLS record: a ClientHello handshake message. The name is
// empty when the message names none; a message that does not parse is an error.
Result<std::string> ClientHelloServerName(std::span<const std::uint8_t> message);

}  // namespace quelt::platform::net
