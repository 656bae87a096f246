#include "platform/net/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace quelt::platform::net {
namespace {

// The first record a real TLS client sends, with `name` as its server name (none when empty).
std::vector<std::uint8_t> clientHelloRecord(const std::string& name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (!name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  SSL_connect(ssl.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  return std::vector<std::uint8_t>(data, data + n);
}

std::span<const std::uint8_t> body(const std::vector<std::uint8_t>& record) {
  return std::span(record).subspan(5);
}

TEST(ClientHello, ServerNameOfARealClientHello) {
  for (std::string name : {"shop.example", "Mixed.Case.Example", ""}) {
    SCOPED_TRACE(name);
    auto record = clientHelloRecord(name);
    ASSERT_GT(record.size(), 5u);
    EXPECT_EQ(record[0], 22);  // handshake
    auto got = ClientHelloServerName(body(record));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, name);
  }
}

TEST(ClientHello, CutShortOrNotAHelloIsRefused) {
  auto record = clientHelloRecord("shop.example");
  auto full = body(record);
  // Every cut inside the extensions, and every cut before them, fails without reading past.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ClientHelloServerName(cut)) << n;
  }
  std::vector<std::uint8_t> serverHello(full.begin(), full.end());
  serverHello[0] = 2;
  EXPECT_FALSE(ClientHelloServerName(serverHello));
}

}  // namespace
}  // namespace quelt::platform::net
