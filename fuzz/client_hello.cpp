// Arbitrary bytes as the first TLS record's body: reading the server name never looks past the
// bytes given and never crashes; a name found is one of the input's byte runs.
// fuzz-link: platform
#include "platform/net/client_hello.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  auto name = quelt::platform::net::ClientHelloServerName(std::span<const std::uint8_t>(bytes));
  if (name && !name->empty()) {
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (all.find(*name) == std::string_view::npos) std::abort();
  }
  return 0;
}
