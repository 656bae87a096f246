// What kind of host a text names (an IP literal, loopback) and port texts, for deciding how to
// reach it: SNI or not, proxy or direct.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform::net {

// The address of an IP literal (IPv6 with or without brackets, no zone handling beyond Asio's).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);

// A decimal port 0..65535.
Result<uint16_t> ParsePort(std::string_view port);

// localhost, *.localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace quelt::platform::net
