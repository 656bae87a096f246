// "host:port" texts as the system writes them: split and joined the usual way, IPv6 literals in
// brackets, so addresses from configuration and URLs read the same everywhere.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty after "host:"
};

// Splits "host:port", "[v6]:port"; refuses a missing port and unbracketed IPv6 with a port.
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// The address of an IP literal (IPv6 with or without brackets, no zone handling beyond Asio's).
std::optional<boost::asio::ip::address> ParseIP(std::string_view host);

// A decimal port 0..65535.
Result<uint16_t> ParsePort(std::string_view port);

// localhost, *.localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace quelt::platform::net
