/*
 * Splits and joins host and port texts and interprets the two halves, without state or lookups.
 * SplitHostPort takes off the brackets that JoinHostPort adds, and leaves the port as text for
 * ParsePort to check. IsLoopbackHost tries the localhost names first and then relies on ParseIP.
 */
#include "platform/net/host_port.h"

#include <charconv>

#include "platform/ascii.h"

namespace quelt::platform::net {

namespace {

// Puts the whole input before the reason, as in "address a: missing port in address".
Error addrError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += why;
  return Error(std::move(text));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  // The last colon separates the port. A bare "::1" is cut at index 1, and the host part ":" then
  // fails for its own colon.
  const auto last = address.rfind(':');
  if (last == std::string_view::npos) return addrError(address, missingPort);
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return addrError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addrError(address, missingPort);
    // In "[::1]:80" the bracket is at 4 and the last colon at 5, which passes; in "[::1]:80:90"
    // the last colon is at 8. The size check above keeps address[end + 1] in range.
    if (end + 1 != last) {
      if (address[end + 1] == ':') return addrError(address, tooManyColons);
      return addrError(address, missingPort);
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos)
      return addrError(address, "unexpected '[' in address");
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos) return addrError(address, tooManyColons);
    if (host.find('[') != std::string_view::npos)
      return addrError(address, "unexpected '[' in address");
  }
  const auto port = address.substr(last + 1);
  // A bracketed host ends at the first ']' and cannot hold another, so for that form only the port
  // can fail here.
  if (host.find(']') != std::string_view::npos || port.find(']') != std::string_view::npos)
    return addrError(address, "unexpected ']' in address");
  if (port.find('[') != std::string_view::npos)
    return addrError(address, "unexpected '[' in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets: "[::1]" holds a colon too and would become "[[::1]]:80".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

std::optional<boost::asio::ip::address> ParseIP(std::string_view host) {
  // Both brackets must be there; "[::1" is left as it is and fails to parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  // With an error_code a bad literal does not throw, so an ordinary name simply gives no address.
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

Result<uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  // The whole text must be digits, since ptr has to reach end. A number too large for unsigned
  // shows in ec, and 65536 is caught by the range test.
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535)
    return Error("invalid port \"" + std::string(port) + "\"");
  return static_cast<uint16_t>(value);
}

bool IsLoopbackHost(std::string_view host) {
  // Only one dot comes off: "localhost." matches, "localhost.." does not.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (AsciiIEquals(host, "localhost")) return true;
  constexpr std::string_view suffix = ".localhost";
  // "a.localhost" has 11 characters against the suffix's 10 and matches; ".localhost" itself is
  // not longer and falls through to ParseIP.
  if (host.size() > suffix.size() && AsciiIEquals(host.substr(host.size() - suffix.size()), suffix))
    return true;
  // Any other name gives no address and so counts as not loopback, whatever it might resolve to.
  auto ip = ParseIP(host);
  return ip && ip->is_loopback();
}

}  // namespace quelt::platform::net
