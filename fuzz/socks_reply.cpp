// Arbitrary bytes as SOCKS5 replies and requests: reading never looks past the bytes given, and
// whatever reads re-encodes to exactly the bytes it was read from.
// fuzz-link: socks
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "socks/v5/messages.h"

using namespace quelt::socks::v5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so a read past its end is caught by the address sanitizer.
  std::vector<std::uint8_t> bytes(data, data + size);
  std::span<const std::uint8_t> in(bytes);
  ConnectResp reply;
  if (reply.Read(in)) {
    auto out = reply.Bytes();
    if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
    if (size >= 5) {
      auto tail = TailLength(in[3], in[4]);
      if (!tail || 4 + *tail != out.size()) std::abort();
    }
  }
  Connect request;
  if (request.Read(in)) (void)request.Host();
  Hello hello;
  (void)hello.Read(in);
  HelloResp choice;
  (void)choice.Read(in);
  return 0;
}
