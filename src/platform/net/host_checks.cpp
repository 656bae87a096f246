/*
 * Turns host, network and port texts into addresses and numbers by their spelling alone, with no
 * lookup. ParseIP accepts what Asio's make_address does and serves ParseCIDR and IsLoopbackHost;
 * ResolverAddress is wider and also takes the inet_aton forms.
 */
#include "platform/net/host_checks.h"

#include <arpa/inet.h>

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

std::optional<boost::asio::ip::address> ResolverAddress(std::string_view host) {
  // The dialer takes one pair of brackets off any host, so "[127.1]" reaches 127.0.0.1 too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  // inet_aton ignores what follows a blank, the resolver does not: such a text is a name.
  if (host.find_first_of(std::string_view(" \t\r\n\v\f\0", 7)) != std::string_view::npos)
    return std::nullopt;
  const std::string text(host);
  in_addr v4{};
  // s_addr is in network byte order and address_v4 takes host order, hence ntohl: "127.1" gives
  // 0x7f000001.
  if (inet_aton(text.c_str(), &v4) == 1) return boost::asio::ip::address_v4(ntohl(v4.s_addr));
  boost::system::error_code ec;
  const auto v6 = boost::asio::ip::make_address_v6(text, ec);
  if (ec) return std::nullopt;
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return v6;
}

Result<std::pair<boost::asio::ip::address, unsigned>> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Error("invalid CIDR address: " + std::string(text)); };
  const auto slash = text.find('/');
  // ParseIP would strip brackets, so they are refused here. A slash was found by then, so the text
  // is not empty and front() is valid.
  if (slash == std::string_view::npos || text.front() == '[') return invalid();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return invalid();
  const auto bits = text.substr(slash + 1);
  unsigned n = 0;
  // Three digits keep n at 999 or less, so the loop cannot overflow. Leading zeros pass: "008" is
  // 8.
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
  // "80x" stops short of end, "+80" fails in from_chars, and 70000 fits the unsigned but fails the
  // range test.
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535)
    return Error("invalid port \"" + std::string(port) + "\"");
  return static_cast<uint16_t>(value);
}

bool IsLoopbackHost(std::string_view host) {
  // One trailing dot is dropped before all the checks, so "localhost." and "127.0.0.1." both
  // count.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (AsciiIEquals(host, "localhost")) return true;
  constexpr std::string_view suffix = ".localhost";
  // The strict comparison asks for a label before the suffix, so ".localhost" alone does not
  // match, and it keeps the subtraction from wrapping.
  if (host.size() > suffix.size() && AsciiIEquals(host.substr(host.size() - suffix.size()), suffix))
    return true;
  auto ip = ParseIP(host);
  return ip && ip->is_loopback();
}

}  // namespace quelt::platform::net
