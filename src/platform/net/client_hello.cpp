/*
 * Walks a ClientHello field by field and picks out the host name of its server_name extension.
 * Reader hands out numbers, spans and nested Readers; a nested one is confined to its own length
 * prefix, so an inner length cannot reach past the block around it. Each read moves the cursor, so
 * the parser has to follow the wire order. A failed read becomes the malformed error.
 */
#include "platform/net/client_hello.h"

#include <optional>

namespace quelt::platform::net {

namespace {

// A cursor over bytes whose reads fail instead of running past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<std::uint32_t> number(std::size_t width) {
    // pos_ never passes b_.size(), so the subtraction cannot wrap, whereas pos_ + width could
    // overflow for a huge width.
    if (b_.size() - pos_ < width) return std::nullopt;
    std::uint32_t v = 0;
    // Big-endian: the bytes 0x01 0x02 give 1 << 8 | 2 = 258. The result holds at most four bytes.
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b_[pos_++];
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (b_.size() - pos_ < n) return std::nullopt;
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A block with a length prefix of `width` bytes.
  std::optional<Reader> block(std::size_t width) {
    // When the body is too short the prefix is already consumed, so callers give up on the message
    // instead of reading on.
    auto n = number(width);
    if (!n) return std::nullopt;
    auto body = bytes(*n);
    if (!body) return std::nullopt;
    return Reader(*body);
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;

}  // namespace

Result<std::string> ClientHelloServerName(std::span<const std::uint8_t> message) {
  const Error malformed("tls: malformed client hello");
  Reader msg(message);
  auto type = msg.number(1);
  if (!type || *type != kClientHello) return malformed;
  auto hello = msg.block(3);
  if (!hello) return malformed;
  if (!hello->bytes(2 + 32)) return malformed;                   // version, random
  if (!hello->block(1) || !hello->block(2) || !hello->block(1))  // session id, suites, methods
    return malformed;
  if (hello->done()) return Result<std::string>(boost::system::in_place_value);  // no extensions
  auto extensions = hello->block(2);
  // The extensions must fill the rest of the hello exactly; one trailing byte makes it malformed.
  if (!extensions || !hello->done()) return malformed;
  std::string name;
  while (!extensions->done()) {
    auto extType = extensions->number(2);
    auto body = extensions->block(2);
    if (!extType || !body) return malformed;
    // The body was already consumed above, so skipping leaves the cursor at the next extension.
    if (*extType != kServerNameExtension) continue;
    auto list = body->block(2);
    if (!list || !body->done()) return malformed;
    while (!list->done()) {
      auto nameType = list->number(1);
      auto entry = list->block(2);
      if (!nameType || !entry) return malformed;
      // The first host name wins, even over one in a repeated extension. Later entries still need
      // valid framing.
      if (*nameType != kHostName || !name.empty()) continue;
      std::string text;
      while (!entry->done()) text.push_back(static_cast<char>(*entry->number(1)));
      if (text.empty()) return malformed;
      name = std::move(text);
    }
  }
  return Result<std::string>(boost::system::in_place_value, std::move(name));
}

}  // namespace quelt::platform::net
