#include "platform/net/host_checks.h"

#include <charconv>

#include "platform/ascii.h"

namespace quelt::platform::net {

std::optional<boost::asio::ip::address> ParseIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

Result<std::pair<boost::asio::ip::address, unsigned>> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Error("invalid CIDR address: " + std::string(text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.front() == '[') return invalid();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return invalid();
  const auto bits = text.substr(slash + 1);
  unsigned n = 0;
  if (bits.empty() || bits.size() > 3) return invalid();
  for (char c : bits) {
    if (c < '0' || c > '9') return invalid();
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > (ip->is_v4() ? 32u : 128u)) return invalid();
  return std::pair{*ip, n};
}

Result<uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535)
    return Error("invalid port \"" + std::string(port) + "\"");
  return static_cast<uint16_t>(value);
}

bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (AsciiIEquals(host, "localhost")) return true;
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && AsciiIEquals(host.substr(host.size() - suffix.size()), suffix))
    return true;
  auto ip = ParseIP(host);
  return ip && ip->is_loopback();
}

}  // namespace quelt::platform::net
