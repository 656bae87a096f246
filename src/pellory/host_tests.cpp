// The host tests of addresses ("host:port" or a host) by the certificate manager's own rules,
// and the on-demand whitelist test.
#include <algorithm>

#include "pellory/config.h"
#include "platform/ascii.h"
#include "platform/net/host_checks.h"

namespace quelt::pellory {

// Classifies addresses by their text. hostOnly cuts off a port, isLoopback and isInternal test
// what it leaves, and whitelistContains compares names ignoring ASCII case. Brackets go only
// together with a port: "[::1]:443" gives "::1", but "[::1]" stays as it is, and so does "::1",
// since more than one colon means that no port is split off.
std::string hostOnly(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  auto colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
    return std::string(address);
  return std::string(address.substr(0, colon));
}

bool isLoopback(std::string_view address) {
  std::string host = hostOnly(address);
  std::string_view trimmed = host;
  // hostOnly leaves the brackets of a portless "[::1]" in place, so they are stripped here.
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']'))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']'))
    trimmed.remove_suffix(1);
  return host == "localhost" || trimmed == "::1" || host.rfind("127.", 0) == 0;
}

bool isInternal(std::string_view address) {
  auto ip = platform::net::ParseIP(hostOnly(address));
  if (!ip) return false;
  if (ip->is_v4()) {
    auto b = ip->to_v4().to_bytes();
    // The mask keeps the second byte's upper four bits, so 172.16 to 172.31 pass: 20 & 0xF0 is 16,
    // but 32 & 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto v6 = ip->to_v6();
  if (v6.is_v4_mapped()) {
    auto b = v6.to_bytes();
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both pass.
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

bool OnDemandConfig::whitelistContains(std::string_view name) const {
  return std::any_of(hostWhitelist.begin(), hostWhitelist.end(),
                     [&](const std::string& w) { return platform::AsciiIEquals(w, name); });
}

}  // namespace quelt::pellory
