// What kind of host a text names (an IP literal, loopback) and port texts, for deciding how to
// reach it: SNI or not, proxy or direct.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace quelt::platform::net {

// The address of an IP literal (IPv6 with or without brackets, no zone handling beyond Asio's).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);

// The address the system resolver reads a host text as, in any spelling it accepts: IPv4 in the
// classic forms ("127.1", "2130706433", "0x7f000001", "0177.0.0.1"), IPv6 with or without
// brackets, an IPv4-mapped IPv6 address as the IPv4 address it maps. None for a name.
std::optional<boost::asio::ip::address> ResolverAddress(std::string_view host);

// "address/prefix-length" (IPv4 or IPv6, no brackets), the length checked against the family;
// refused as "invalid CIDR address: <text>".
Result<std::pair<boost::asio::ip::address, unsigned>> ParseCIDR(std::string_view text);

// A decimal port 0..65535.
Result<uint16_t> ParsePort(std::string_view port);

// localhost, *.localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace quelt::platform::net
