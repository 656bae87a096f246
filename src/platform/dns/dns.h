// A small DNS client for the questions the system resolver cannot send to a chosen server: A,
// AAAA and NS records from one server, over UDP with a TCP retry when the reply is truncated.
// Replies are checked against the question and decoded with bounds checks throughout.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quelt::platform::dns {

enum class Type : std::uint16_t { A = 1, NS = 2, CNAME = 5, AAAA = 28 };

inline constexpr std::chrono::seconds kQueryTimeout{5};

// The public recursive server the checks ask: QUELT_DNS_SERVER ("address" or "address:port"),
// else 1.1.1.1, port 53.
std::string PublicServer();

// The port that servers named in answers (name servers) are asked on: 53, or the port of
// QUELT_DNS_SERVER when that carries one (a test world keeps all its servers on one port).
std::uint16_t NameServerPort();

// The query message (recursion desired) with the given id.
std::string EncodeQuery(std::uint16_t id, std::string_view name, Type type);

struct Reply {
  bool truncated = false;
  int rcode = 0;
  std::vector<std::string> values;  // records of the asked type in answer order (names without
                                    // the final dot)
};

// Decodes a reply to the query with `id` for `type`; fails on anything malformed or unrelated.
Result<Reply> DecodeReply(std::string_view message, std::uint16_t id, Type type);

// Asks `server` ("ip:port") for the records of `name`; an answer code other than success is an
// error ("no such host" for a name that does not exist).
boost::asio::awaitable<Result<std::vector<std::string>>> Query(std::string server, std::string name,
                                                               Type type);

// The A and then the AAAA addresses of `name` (an IP literal is its own address).
boost::asio::awaitable<Result<std::vector<std::string>>> LookupIP(std::string server,
                                                                  std::string name);

}  // namespace quelt::platform::dns
