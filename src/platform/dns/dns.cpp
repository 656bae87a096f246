/*
 * Builds DNS queries, sends them and takes the replies apart. Query encodes one message, sends it
 * over UDP and, when the decoded reply is marked truncated, sends the same bytes again over TCP;
 * each exchange races against a timer of its own. LookupIP runs Query for A and then for AAAA.
 * Failures come back as Error values, with the name and server put in front of network, decoding
 * and answer-code errors. Decoding works with offsets from the start of the message, because
 * compressed names point back into it.
 */
#include "platform/dns/dns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <random>

#include "platform/net/address.h"

namespace quelt::platform::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions deliver their error code as a value instead of throwing, so the coroutines below can
// return it as an Error.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kUdpMax = 4096;
// Bounds the jumps in one name; without it, a pointer to itself would loop forever.
constexpr int kMaxPointers = 32;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Bounds-checked access to one message. It only views the bytes, so the message must outlive it.
// The offset `at` belongs to the caller and moves forward as fields are read; after a false return
// the caller gives up on the message or on the rest of it.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}
  bool u16(std::size_t& at, std::uint16_t& v) const {
    if (at + 2 > msg_.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(msg_[at]) << 8) |
                                   static_cast<unsigned char>(msg_[at + 1]));
    at += 2;
    return true;
  }
  // A possibly compressed name starting at `at`; `at` moves past it in the message.
  bool name(std::size_t& at, std::string& out) const {
    out.clear();
    std::size_t pos = at;
    bool jumped = false;
    for (int pointers = 0;;) {
      if (pos >= msg_.size()) return false;
      const auto len = static_cast<unsigned char>(msg_[pos]);
      if (len == 0) {
        // Without a jump the name ends at its zero byte, and the next field follows it. The root
        // name leaves `out` empty.
        if (!jumped) at = pos + 1;
        return true;
      }
      // Two top bits set mark a pointer, whose other 14 bits are an offset in the message: 0xC0
      // 0x0C leads to offset 12, right after the header.
      if ((len & 0xc0) == 0xc0) {
        if (pos + 2 > msg_.size() || ++pointers > kMaxPointers) return false;
        const std::size_t target =
            (static_cast<std::size_t>(len & 0x3f) << 8) | static_cast<unsigned char>(msg_[pos + 1]);
        // Only the first pointer settles where the next field starts; everything read after it
        // lies elsewhere in the message.
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // The top bits 01 and 10 are neither a label nor a pointer. The label's bytes must also lie
      // within the message.
      if ((len & 0xc0) != 0 || pos + 1 + len > msg_.size()) return false;
      if (!out.empty()) out += '.';
      out.append(msg_.substr(pos + 1, len));
      if (out.size() > 255) return false;
      pos += 1 + len;
    }
  }
  // The caller checks the range first: substr throws when `at` is past the end and shortens a
  // range that runs over it.
  std::string_view bytes(std::size_t at, std::size_t n) const { return msg_.substr(at, n); }
  std::size_t size() const { return msg_.size(); }

 private:
  std::string_view msg_;
};

// One generator per thread, so no lock is needed; the low 16 bits of its output become the id.
std::uint16_t newID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

std::string rcodeText(int rcode) {
  switch (rcode) {
    case 2:
      return "server misbehaving";
    case 3:
      return "no such host";
    case 5:
      return "query refused";
    default:
      return "dns error code " + std::to_string(rcode);
  }
}

// Takes an IP literal with a port and resolves no names. `port` is set only on success.
Result<asio::ip::address> serverAddress(const std::string& server, std::uint16_t& port) {
  auto split = net::SplitHostPort(server);
  if (!split) return split.error();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(split->first, ec);
  if (ec) return Error("invalid DNS server address " + server);
  port = static_cast<std::uint16_t>(std::atoi(split->second.c_str()));
  return addr;
}

// Sends the query as one datagram and takes the first that arrives as the reply. `query` is held
// by reference, so the caller must keep it alive until the exchange is over.
asio::awaitable<Result<std::string>> exchangeUdp(asio::ip::udp::endpoint to,
                                                 const std::string& query) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  // Connecting a UDP socket sends nothing, but makes the system deliver only datagrams from this
  // server's address and port.
  if (!ec) socket.connect(to, ec);
  if (ec) co_return Error(ec.message(), ec);
  if (auto [wec, n] = co_await socket.async_send(asio::buffer(query), tuple); wec)
    co_return Error(wec.message(), wec);
  std::string buffer(kUdpMax, '\0');
  auto [rec, n] = co_await socket.async_receive(asio::buffer(buffer), tuple);
  if (rec) co_return Error(rec.message(), rec);
  buffer.resize(n);
  co_return Result<std::string>(boost::system::in_place_value, std::move(buffer));
}

// Over TCP each message has a two-byte length in front, high byte first, since a stream has no
// message borders of its own.
asio::awaitable<Result<std::string>> exchangeTcp(asio::ip::tcp::endpoint to,
                                                 const std::string& query) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  if (auto [ec] = co_await socket.async_connect(to, tuple); ec) co_return Error(ec.message(), ec);
  std::string framed;
  put16(framed, static_cast<std::uint16_t>(query.size()));
  framed += query;
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), tuple); ec)
    co_return Error(ec.message(), ec);
  unsigned char len[2];
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(len), tuple); ec)
    co_return Error(ec.message(), ec);
  // The bytes 0x01 0x2C announce 300 bytes. The read below completes only when all of them are
  // there; an earlier end of the stream is an error.
  std::string reply(static_cast<std::size_t>(len[0] << 8 | len[1]), '\0');
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(reply), tuple); ec)
    co_return Error(ec.message(), ec);
  co_return Result<std::string>(boost::system::in_place_value, std::move(reply));
}

// One exchange, bounded by the query time-out.
template <class Exchange>
asio::awaitable<Result<std::string>> bounded(Exchange exchange, const std::string& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kQueryTimeout);
  // The first to finish cancels the other. An exchange that fails also counts as finished, because
  // its error is a value, so a refused connection is reported without waiting for the timer.
  auto result = co_await (std::move(exchange) || timer.async_wait(tuple));
  if (result.index() == 1)
    co_return Error("read udp " + server + ": i/o timeout",
                    std::make_error_code(std::errc::timed_out));
  co_return std::get<0>(std::move(result));
}

}  // namespace

std::string PublicServer() {
  const char* env = std::getenv("QUELT_DNS_SERVER");
  std::string server = env && *env ? env : "1.1.1.1";
  if (!net::SplitHostPort(server)) server = net::JoinHostPort(server, std::uint16_t{53});
  return server;
}

std::uint16_t NameServerPort() {
  const char* env = std::getenv("QUELT_DNS_SERVER");
  if (env && *env)
    if (auto split = net::SplitHostPort(env))
      return static_cast<std::uint16_t>(std::atoi(split->second.c_str()));
  return 53;
}

std::string EncodeQuery(std::uint16_t id, std::string_view name, Type type) {
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  // One question and no other records; with the id and flags, these counts make up the 12-byte
  // header.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // Each label goes out behind its length: "a.bc" becomes 1 'a' 2 'b' 'c' and the closing 0. A dot
  // at the very end leaves nothing to loop over, so "a.bc." encodes the same.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    label = label.substr(0, 63);
    out += static_cast<char>(label.size());
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
  put16(out, static_cast<std::uint16_t>(type));
  // Class IN, the one DecodeReply accepts in answers.
  put16(out, 1);
  return out;
}

Result<Reply> DecodeReply(std::string_view message, std::uint16_t id, Type type) {
  const Error bad("invalid DNS reply");
  Reader rd(message);
  std::size_t at = 0;
  std::uint16_t gotID = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!rd.u16(at, gotID) || !rd.u16(at, flags) || !rd.u16(at, qd) || !rd.u16(at, an) ||
      !rd.u16(at, ns) || !rd.u16(at, ar))
    return bad;
  // The top flag bit tells a reply from a query. With flags 0x8183 this is a reply that is not
  // truncated and has code 3.
  if (gotID != id || (flags & 0x8000) == 0) return Error("DNS reply does not answer the query");
  Reply reply;
  reply.truncated = (flags & 0x0200) != 0;
  reply.rcode = flags & 0x000f;
  std::string name;
  // The questions are read only to move `at` to the first answer.
  for (int i = 0; i < qd; ++i) {
    std::uint16_t qtype = 0, qclass = 0;
    if (!rd.name(at, name) || !rd.u16(at, qtype) || !rd.u16(at, qclass)) return bad;
  }
  for (int i = 0; i < an; ++i) {
    std::uint16_t rtype = 0, rclass = 0, ttlHi = 0, ttlLo = 0, rdlen = 0;
    // A truncated reply may break off inside a record. It is still returned with what was read so
    // far, so that Query sees the flag and turns to TCP; in any other reply the same break is an
    // error.
    if (!rd.name(at, name) || !rd.u16(at, rtype) || !rd.u16(at, rclass) || !rd.u16(at, ttlHi) ||
        !rd.u16(at, ttlLo) || !rd.u16(at, rdlen) || at + rdlen > rd.size())
      return reply.truncated ? Result<Reply>(reply) : Result<Reply>(bad);
    const std::size_t data = at;
    at += rdlen;
    // Records of other types, such as a CNAME ahead of the addresses, are passed over; `at`
    // already stands behind them.
    if (rtype != static_cast<std::uint16_t>(type) || rclass != 1) continue;
    const std::string_view raw = rd.bytes(data, rdlen);
    if (type == Type::A || type == Type::AAAA) {
      const std::size_t want = type == Type::A ? 4 : 16;
      if (raw.size() != want) return bad;
      if (want == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(raw.begin(), raw.end(), b.begin());
        reply.values.push_back(asio::ip::address_v4(b).to_string());
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy(raw.begin(), raw.end(), b.begin());
        reply.values.push_back(asio::ip::address_v6(b).to_string());
      }
    } else {
      // Decoded in place rather than from `raw`, since the name may point back to earlier parts of
      // the message. It must still end within its own record.
      std::size_t p = data;
      std::string target;
      if (!rd.name(p, target) || p > data + rdlen) return bad;
      reply.values.push_back(target);
    }
  }
  return reply;
}

asio::awaitable<Result<std::vector<std::string>>> Query(std::string server, std::string name,
                                                        Type type) {
  std::uint16_t port = 0;
  auto addr = serverAddress(server, port);
  if (!addr) co_return addr.error();
  const std::uint16_t id = newID();
  const std::string query = EncodeQuery(id, name, type);
  auto raw = co_await bounded(exchangeUdp({*addr, port}, query), server);
  if (!raw)
    co_return Error("lookup " + name + " on " + server + ": " + raw.error().text(),
                    raw.error().code());
  auto reply = DecodeReply(*raw, id, type);
  if (reply && reply->truncated) {
    // A fresh time limit starts here, so a query that needs both exchanges can take up to twice
    // kQueryTimeout.
    raw = co_await bounded(exchangeTcp({*addr, port}, query), server);
    if (!raw)
      co_return Error("lookup " + name + " on " + server + ": " + raw.error().text(),
                      raw.error().code());
    reply = DecodeReply(*raw, id, type);
  }
  if (!reply) co_return Error("lookup " + name + " on " + server + ": " + reply.error().text());
  // Success without matching records passes this check and gives an empty list.
  if (reply->rcode != 0)
    co_return Error("lookup " + name + " on " + server + ": " + rcodeText(reply->rcode));
  co_return std::move(reply->values);
}

asio::awaitable<Result<std::vector<std::string>>> LookupIP(std::string server, std::string name) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  if (!ec) co_return std::vector<std::string>{literal.to_string()};
  auto v4 = co_await Query(server, name, Type::A);
  // An error from either query fails the whole lookup, even when the other has addresses.
  if (!v4) co_return v4.error();
  auto v6 = co_await Query(server, name, Type::AAAA);
  if (!v6) co_return v6.error();
  std::vector<std::string> all = std::move(*v4);
  all.insert(all.end(), v6->begin(), v6->end());
  // One family alone is enough; only a name with neither A nor AAAA records ends here.
  if (all.empty()) co_return Error("lookup " + name + " on " + server + ": no such host");
  co_return all;
}

}  // namespace quelt::platform::dns
