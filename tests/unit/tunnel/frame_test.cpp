/*
 * Pins down the wire format of a frame, the cutting of payloads into frame-sized pieces, and the
 * ids and text forms of flows. The frame tests encode with bytes() and decode with shallow_read(),
 * comparing against literal byte positions so that a matching mistake in both directions cannot
 * cancel out. Decoded header and data are views into the caller's buffer, which must outlive them.
 * The flow tests compare with fixed ids, so a change to how an id is computed shows up here.
 */
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tunnel/flow.h"

namespace quelt::tunnel {
namespace {

// A function that returns a value cannot use ASSERT, so a failed encoding is recorded and an empty
// vector handed back.
std::vector<std::uint8_t> encode(const frame& f) {
  auto r = f.bytes();
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::vector<std::uint8_t>();
}

// An empty tail counts as zero; from must not exceed the size of b.
bool zeroFrom(const std::vector<std::uint8_t>& b, std::size_t from) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                     [](std::uint8_t x) { return x == 0; });
}

TEST(Frame, CloseAndKeepAliveBytes) {
  frame close;
  close.version = frameVer1;
  close.option = Close;
  close.connID = 1;
  close.flowID = 2;
  auto b = encode(close);
  ASSERT_EQ(b.size(), frameSize);
  // Byte 1 is the version and bytes 2-3 the option. The connection id fills bytes 4-11 and the
  // flow id 12-19, both big-endian, so their values 1 and 2 appear in the last byte of each field.
  const std::vector<std::uint8_t> head = {0x00, 0x01, 0x00, 0x06, 0, 0, 0, 0, 0, 0,
                                          0,    1,    0,    0,    0, 0, 0, 0, 0, 2};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(zeroFrom(b, head.size()));

  frame ka;
  ka.version = frameVer1;
  ka.option = KeepAlive;
  auto k = encode(ka);
  EXPECT_EQ(k[0], 0x00);
  EXPECT_EQ(k[1], 0x01);
  EXPECT_EQ(k[2], 0x00);
  EXPECT_EQ(k[3], 0x02);
  EXPECT_TRUE(zeroFrom(k, 4));
}

TEST(Frame, IPv4DataFrameBytesAndRoundTrip) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  frame f;
  f.ip = IPv4;
  f.version = frameVer2;
  f.option = Data;
  f.connID = 0x0102030405060708;
  f.flowID = 0x1112131415161718;
  f.dataLen = 3;
  // An IPv4 address is carried in its 16-byte IPv6-mapped form: ten zero bytes, two of 0xFF, then
  // the four address bytes.
  f.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  f.data = abc;
  auto b = encode(f);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 5);
  // The data length sits at bytes 24-27, the address at 28-43, and the payload starts at 52, where
  // the header ends.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 24, b.begin() + 28),
            (std::vector<std::uint8_t>{0, 0, 0, 3}));
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 28, b.begin() + 44),
            std::vector<std::uint8_t>(f.address.begin(), f.address.end()));
  EXPECT_EQ(std::string(b.begin() + 52, b.begin() + 55), "abc");
  EXPECT_TRUE(zeroFrom(b, 55));

  frame d;
  ASSERT_TRUE(d.shallow_read(b));
  EXPECT_EQ(d.connID, f.connID);
  EXPECT_EQ(d.flowID, f.flowID);
  EXPECT_EQ(d.address, f.address);
  EXPECT_EQ(d.data.data(), b.data() + 52);  // a view, not a copy
  EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "abc");
}

TEST(Frame, ReusedBufferIsZeroedPastThePayload) {
  // Filling the buffer with 0xAB exposes any byte the encoder leaves untouched. With a 52-byte
  // header and 10 payload bytes, zeros must begin at 62.
  std::vector<std::uint8_t> buffer(frameSize, 0xAB);
  std::vector<std::uint8_t> payload(10, 'x');
  frame f;
  f.option = Data;
  f.dataLen = 10;
  f.data = payload;
  ASSERT_TRUE(f.bytes(buffer));
  EXPECT_TRUE(zeroFrom(buffer, 62));
  EXPECT_EQ(buffer[48], 0);  // reserved
}

TEST(Frame, LengthsBeyondTheFrameAreRejected) {
  frame big;
  // One byte over the limit: 52 + 4045 = 4097.
  big.dataLen = 4045;
  std::vector<std::uint8_t> payload(4045);
  big.data = payload;
  auto r = big.bytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "computed size of frame is too large: 4097/4096");

  std::vector<std::uint8_t> short_(frameSize - 1);
  frame d;
  auto s = d.shallow_read(short_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "error: buffer passed in Frame.Read() does not match frame size");

  struct Lengths {
    std::uint32_t header, data;
    bool ok;
  };
  // Header and data lengths share the 4044 bytes, so 22 + 4022 passes and 2000 + 2045 does not.
  // The last row adds up to 2^32, which wraps to 0 in 32 bits and would be accepted if the sum
  // were not taken in a wider type.
  const Lengths cases[] = {{0, 4044, true},
                           {4044, 0, true},
                           {22, 4022, true},
                           {0, 4045, false},
                           {4045, 0, false},
                           {2000, 2045, false},
                           {0xFFFFFFFF, 0, false},
                           {0, 0xFFFFFFFF, false},
                           {0xFFFFFFFF, 0xFFFFFFFF, false},
                           {0x80000000, 0x80000000, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(frameSize, 0);
    for (int i = 0; i < 4; ++i) {
      // Writes both lengths big-endian: i = 0 shifts by 24 and stores the top byte, i = 3 stores
      // the lowest.
      b[20 + i] = static_cast<std::uint8_t>(c.header >> (24 - 8 * i));
      b[24 + i] = static_cast<std::uint8_t>(c.data >> (24 - 8 * i));
    }
    frame f;
    auto res = f.shallow_read(b);
    EXPECT_EQ(static_cast<bool>(res), c.ok) << c.header << "/" << c.data;
    if (res) {
      EXPECT_EQ(f.header.size() + f.data.size(), std::size_t{c.header} + c.data);
      EXPECT_LE(f.data.data() + f.data.size(), b.data() + b.size());
    } else {
      // A rejected frame must expose no views. FramePeer::next ignores the result of shallow_read
      // and relies on this for an empty payload.
      EXPECT_TRUE(f.data.empty() && f.header.empty());
    }
  }
}

TEST(Frame, SplitSlice) {
  std::vector<std::uint8_t> bytes(10'000);
  std::iota(bytes.begin(), bytes.end(), 0);
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  };
  // An empty input gives no pieces at all, whereas an empty write on a Conn still sends one frame.
  const Case cases[] = {
      {0, {}}, {4043, {4043}}, {4044, {4044}}, {4045, {4044, 1}}, {10'000, {4044, 4044, 1912}}};
  for (const auto& c : cases) {
    auto pieces = splitSlice(std::span(bytes).first(c.n), maxPayload);
    std::vector<std::size_t> sizes;
    const std::uint8_t* next = bytes.data();
    for (auto p : pieces) {
      // Comparing addresses shows that the pieces are views that follow each other in the original
      // buffer, without gaps or copies.
      EXPECT_EQ(p.data(), next);
      next += p.size();
      sizes.push_back(p.size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
  }
}

TEST(Flow, IdsOfTheSystemsFlows) {
  struct Case {
    const char* protocol;
    const char* host;
    std::int64_t port;
    std::uint64_t id;
  };
  // The system's own flows use negative ports, so the port must stay signed. The two example.com
  // rows differ in port alone and must get different ids.
  const Case cases[] = {
      {"tcp", "quelt-client-management-api", -80, 13736638157347203779ull},
      {"tcp", "talvik-internal-socks-server", -9001, 16968577901778982570ull},
      {"tcp", "example.com", 80, 12788348917917376090ull},
      {"tcp", "example.com", 443, 16519875549600251098ull},
      {"tcp", "", 8080, 16234333685156592596ull},
  };
  for (const auto& c : cases) {
    Flow f{.UID = {}, .Proto = 0, .Protocol = c.protocol, .DestHost = c.host, .SrcPort = c.port};
    EXPECT_EQ(f.ID(), c.id) << f.TupleString();
    EXPECT_EQ(f.String(), std::to_string(c.id));
  }
  Flow api{.UID = {},
           .Proto = 0,
           .Protocol = "tcp",
           .DestHost = "quelt-client-management-api",
           .SrcPort = -80};
  // The text joins protocol, host and port, keeping the minus sign; UID and Proto do not appear in
  // it.
  EXPECT_EQ(api.TupleString(), "tcp:quelt-client-management-api:-80");
}

TEST(Flow, UidText) {
  UID zero;
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  EXPECT_TRUE(zero.IsZero());
  // The first and last bytes are set to show the order: byte 0 comes first in the text, as
  // lowercase hex with leading zeros kept, so 0x01 ends it as "01".
  UID::Bytes b{};
  b[0] = 0xAB;
  b[15] = 0x01;
  UID id(b);
  EXPECT_EQ(id.String(), "ab000000000000000000000000000001");
  EXPECT_FALSE(id.IsZero());
  EXPECT_FALSE(id.Equals(zero));
  EXPECT_TRUE(id.Equals(UID(b)));
}

}  // namespace
}  // namespace quelt::tunnel
