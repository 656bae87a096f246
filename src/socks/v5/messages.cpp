/*
 * Converts the SOCKS5 greeting and CONNECT messages between bytes and structs. Requests and
 * replies share one layout, so both go through readConnect and connectBytes and differ only in the
 * meaning of the second byte. A domain destination keeps its leading length byte inside
 * `destination`, which lets parsed messages be written back without special cases. TailLength
 * serves callers that read a reply piecemeal from a stream.
 */
#include "socks/v5/messages.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/format.h"

namespace quelt::socks::v5 {

using platform::ok;

namespace asio = boost::asio;
using platform::net::Stream;

namespace {

// Takes the bytes by value so that they live in the coroutine frame until the write completes; the
// stream is only referenced and must outlive the awaited call.
asio::awaitable<Result<void>> writeAll(const Stream& w, std::vector<std::uint8_t> bytes) {
  if (!w) co_return Error("invalid writer");
  auto [ec, n] =
      co_await asio::async_write(w, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec);
  co_return ok();
}

// Reads the shared layout of a request or reply; `what` names it in the short-buffer text.
struct Parsed {
  // Version, command or status, reserved byte and address type, in wire order.
  std::uint8_t b[4];
  std::vector<std::uint8_t> destination;
  std::uint16_t port;
};

Result<Parsed> readConnect(Bytes data, const char* what) {
  if (data.empty()) return Error("invalid argument data");
  // Ten bytes is the size of an IPv4 message: 4 header bytes, 4 address bytes and 2 port bytes.
  // The check also makes data[4] readable below.
  if (data.size() < 10)
    return Error(
        platform::Sprintf("[%s] buffer does not included minimum information to be valid", what));
  Parsed p{{data[0], data[1], data[2], data[3]}, {}, 0};
  std::size_t field = 0;
  switch (p.b[3]) {
    case ConnectIPv4Type:
      field = 4;
      break;
    case ConnectDomainType:
      if (data.size() - 4 < data[4]) return Error("size value for domain name exceeds buffer");
      // Counts the length byte too. For "abc" data[4] is 3 and the field is 4 bytes long, so the
      // port sits at indexes 8 and 9.
      field = 1 + std::size_t{data[4]};
      break;
    case ConnectIPv6Type:
      field = 16;
      break;
    default:
      return Error("invalid address type value");
  }
  // Must come before the copy, which would otherwise run past the buffer: an IPv6 message needs 4
  // + 16 + 2 = 22 bytes. Bytes beyond the port are ignored.
  if (data.size() < 4 + field + 2)
    return Error(platform::Sprintf("[%s] address or port cut short", what));
  p.destination.assign(data.begin() + 4, data.begin() + 4 + field);
  // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
  p.port = static_cast<std::uint16_t>(data[4 + field] << 8 | data[4 + field + 1]);
  return p;
}

// Writes `destination` unchanged, so for a domain the caller must already have put the length byte
// first, as readConnect does.
std::vector<std::uint8_t> connectBytes(std::uint8_t version, std::uint8_t command,
                                       std::uint8_t reserved, std::uint8_t type,
                                       const std::vector<std::uint8_t>& destination,
                                       std::uint16_t port) {
  std::vector<std::uint8_t> out{version, command, reserved, type};
  out.insert(out.end(), destination.begin(), destination.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

}  // namespace

// Counts the bytes after the four-byte header, port included. `nameLength` matters only for a
// domain: 9 gives 1 + 9 + 2 = 12. The sum is made in size_t, so a length of 255 gives 258 and does
// not wrap.
Result<std::size_t> TailLength(std::uint8_t addressType, std::uint8_t nameLength) {
  switch (addressType) {
    case ConnectIPv4Type:
      return std::size_t{4 + 2};
    case ConnectDomainType:
      return std::size_t{1} + nameLength + 2;
    case ConnectIPv6Type:
      return std::size_t{16 + 2};
    default:
      return Error("invalid address type value");
  }
}

// Stores fields while it checks them, so after an error the object may hold part of the new
// message.
Result<void> Hello::Read(v5::Bytes data) {
  if (data.empty()) return Error("invalid argument");
  if (data.size() < 3)
    return Error("[hello] buffer does not included minimum information to be valid");
  version = data[0];
  authLen = data[1];
  if (authLen > 9) return Error("invalid auth len (nauth) value cannot exceed 10");
  // Never reads past the buffer: a count of 5 in a 4-byte buffer yields min(5, 2) = 2 methods,
  // while authLen stays 5. Bytes after the counted methods are ignored.
  auto available = std::min<std::size_t>(authLen, data.size() - 2);
  methods.assign(data.begin() + 2, data.begin() + 2 + available);
  if (authLen == 0) return Error("invalid number of authentication methods (zero)");
  return ok();
}

std::vector<std::uint8_t> Hello::Bytes() const {
  std::vector<std::uint8_t> out{version, authLen};
  out.insert(out.end(), methods.begin(), methods.end());
  return out;
}

asio::awaitable<Result<void>> Hello::Write(const Stream& w) const {
  return writeAll(w, Bytes());
}

Result<void> HelloResp::Read(v5::Bytes data) {
  if (data.empty()) return Error("invalid argument");
  if (data.size() < 2)
    return Error("[helloresp] buffer does not included minimum information to be valid");
  version = data[0];
  authMethod = data[1];
  return ok();
}

std::vector<std::uint8_t> HelloResp::Bytes() const {
  return {version, authMethod};
}

asio::awaitable<Result<void>> HelloResp::Write(const Stream& w) const {
  return writeAll(w, Bytes());
}

// Fields are assigned only once the whole message has parsed, so a failed read leaves the object
// as it was.
Result<void> Connect::Read(v5::Bytes data) {
  auto p = readConnect(data, "connect");
  if (!p) return p.error();
  version = p->b[0];
  command = p->b[1];
  reserved = p->b[2];
  addressType = p->b[3];
  destination = std::move(p->destination);
  port = p->port;
  return ok();
}

std::vector<std::uint8_t> Connect::Bytes() const {
  return connectBytes(version, command, reserved, addressType, destination, port);
}

asio::awaitable<Result<void>> Connect::Write(const Stream& w) const {
  return writeAll(w, Bytes());
}

std::string Connect::Network() const {
  switch (command) {
    case 1:
      return "tcp";
    case 2:
      return "udp";
    case 3:
      return "tcp6";
    default:
      return "";
  }
}

// The size test protects the four index accesses, since `destination` can also be filled without
// going through Read. An IPv6 destination has no text form here and ends in the error.
Result<std::string> Connect::Host() const {
  if (addressType == ConnectIPv4Type && destination.size() == 4)
    return Result<std::string>(boost::system::in_place_value,
                               platform::Sprintf("%d.%d.%d.%d", destination[0], destination[1],
                                                 destination[2], destination[3]));
  if (addressType == ConnectDomainType)
    return Result<std::string>(boost::system::in_place_value, Domain());
  return Error("invalid address type value");
}

std::string Connect::Domain() const {
  if (addressType != ConnectDomainType || destination.empty()) return "";
  // Skips the length byte; the test for an empty destination above keeps begin() + 1 within range.
  return std::string(destination.begin() + 1, destination.end());
}

std::vector<std::uint8_t> Connect::IP() const {
  if (addressType != ConnectIPv4Type) return {};
  return destination;
}

// Same parsing as Connect::Read, but the second byte is the server's status, not a command.
Result<void> ConnectResp::Read(v5::Bytes data) {
  auto p = readConnect(data, "connectresp");
  if (!p) return p.error();
  version = p->b[0];
  status = p->b[1];
  reserved = p->b[2];
  addressType = p->b[3];
  destination = std::move(p->destination);
  port = p->port;
  return ok();
}

std::vector<std::uint8_t> ConnectResp::Bytes() const {
  return connectBytes(version, status, reserved, addressType, destination, port);
}

asio::awaitable<Result<void>> ConnectResp::Write(const Stream& w) const {
  return writeAll(w, Bytes());
}

}  // namespace quelt::socks::v5
