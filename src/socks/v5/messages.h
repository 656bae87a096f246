// SOCKS5 (RFC 1928) messages: the greeting, the method choice, the request and the reply, with
// their wire forms. Reads never look past the bytes given; a server side would use them all, the
// client only builds requests and reads replies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/stream.h"

namespace quelt::socks::v5 {

inline constexpr std::uint8_t Version = 5;
inline constexpr std::uint8_t ConnectCommand = 1;
inline constexpr std::uint8_t BindCommand = 2;
inline constexpr std::uint8_t UDPCommand = 3;
inline constexpr std::uint8_t ConnectStatusOK = 0;
inline constexpr std::uint8_t ConnectStatusFail = 1;
inline constexpr std::uint8_t ConnectStatusRulesetFail = 2;
inline constexpr std::uint8_t ConnectStatusNetworkFail = 3;
inline constexpr std::uint8_t ConnectIPv4Type = 1;
inline constexpr std::uint8_t ConnectDomainType = 3;
inline constexpr std::uint8_t ConnectIPv6Type = 4;
// Dial offers only "no authentication required".
inline constexpr std::uint8_t AuthMethods[] = {0};

using Bytes = std::span<const std::uint8_t>;

struct Hello {
  std::uint8_t version = 0;
  std::uint8_t authLen = 0;
  std::vector<std::uint8_t> methods;

  Result<void> Read(Bytes data);
  bool Valid() const { return version == Version; }
  std::vector<std::uint8_t> Bytes() const;
  boost::asio::awaitable<Result<void>> Write(const platform::net::Stream& w) const;
};

struct HelloResp {
  std::uint8_t version = 0;
  std::uint8_t authMethod = 0;

  Result<void> Read(v5::Bytes data);
  std::vector<std::uint8_t> Bytes() const;
  boost::asio::awaitable<Result<void>> Write(const platform::net::Stream& w) const;
};

// The request and the reply share one layout; `command` is the reply's status.
struct Connect {
  std::uint8_t version = 0;
  std::uint8_t command = 0;
  std::uint8_t reserved = 0;
  std::uint8_t addressType = 0;
  std::vector<std::uint8_t> destination;  // for a name: the length byte and the name
  std::uint16_t port = 0;

  Result<void> Read(v5::Bytes data);
  std::vector<std::uint8_t> Bytes() const;
  boost::asio::awaitable<Result<void>> Write(const platform::net::Stream& w) const;
  std::string Network() const;
  Result<std::string> Host() const;
  std::string Domain() const;
  std::vector<std::uint8_t> IP() const;
  std::uint16_t Port() const { return port; }
};

struct ConnectResp {
  std::uint8_t version = 0;
  std::uint8_t status = 0;
  std::uint8_t reserved = 0;
  std::uint8_t addressType = 0;
  std::vector<std::uint8_t> destination;
  std::uint16_t port = 0;

  Result<void> Read(v5::Bytes data);
  std::vector<std::uint8_t> Bytes() const;
  boost::asio::awaitable<Result<void>> Write(const platform::net::Stream& w) const;
  bool IsConnectOK() const { return status == ConnectStatusOK; }
};

// Bytes of the address field and port that follow a request's or reply's 4-byte header, from the
// header and (for a name) the length byte; an unknown type is an error. Lets a reader take a
// reply by its exact length.
Result<std::size_t> TailLength(std::uint8_t addressType, std::uint8_t nameLength);

}  // namespace quelt::socks::v5
