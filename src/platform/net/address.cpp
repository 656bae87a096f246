/*
 * Builds and takes apart host and port texts, and gives endpoints the same form. EndpointText and
 * the numeric-port overload both end in the text-port JoinHostPort, so brackets are decided in one
 * place; SocketAddress goes through EndpointText. Splitting strips the brackets that joining adds,
 * and its errors quote the whole input.
 */
#include "platform/net/address.h"

namespace quelt::platform::net {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The 3 covers the colon and a pair of brackets, so the appends below fit without growing the
  // string.
  out.reserve(host.size() + port.size() + 3);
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

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there that is not
    // the last one, so it has too many; "[::1]x:80" counts as a missing port. The check above
    // keeps close + 1 in range.
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  auto port = hostport.substr(colon + 1);
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return JoinHostPort(address.to_string(), endpoint.port());
}

std::string SocketAddress(const boost::asio::ip::tcp::socket& socket, bool local) {
  boost::system::error_code ec;
  // The error_code overloads do not throw, so an unconnected socket ends in the empty text.
  auto ep = local ? socket.local_endpoint(ec) : socket.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace quelt::platform::net
