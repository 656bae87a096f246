#include "quelt/modules/api/custom_certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/net/tls_context.h"
#include "platform/trusted_path.h"

namespace quelt::api {

using platform::Sprintf;
namespace fs = std::filesystem;

namespace {

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Owned = std::unique_ptr<char, OpenSSLFree>;
using OwnedBytes = std::unique_ptr<unsigned char, OpenSSLFree>;

bool namesOneFolder(std::string_view domain) {
  return !domain.empty() && domain != "." && domain != ".." &&
         domain.find_first_of("/\\:") == std::string_view::npos &&
         domain.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> extractPEMBlock(std::string_view domain, std::string_view bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &len) != 1)
    return Error(Sprintf("could not find matching certificate for domain %s", domain));
  Owned name(rawName), header(rawHeader);
  OwnedBytes data(rawData);

  const unsigned char* p = data.get();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), X509_free);
  if (!cert) return Error("x509: malformed certificate");
  std::string host(domain);
  if (X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr) != 1)
    return Error(Sprintf("x509: certificate is not valid for %s", domain));

  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio(out.get(), name.get(), "", data.get(), len) <= 0)
    return Error("could not encode certificate");
  char* text = nullptr;
  long n = BIO_get_mem_data(out.get(), &text);
  return Result<std::string>(boost::system::in_place_value,
                             std::string(text, static_cast<std::size_t>(n)));
}

Result<void> matchKey(std::string_view certPem, std::string_view keyPem) {
  if (auto ctx = platform::net::ServerTlsContext(certPem, keyPem); !ctx)
    return Error::wrap("certificate and key cannot be used together - " + ctx.error().text(),
                       ctx.error());
  return platform::ok();
}

Result<std::string> checkCustomCerts(std::string_view domain, std::string_view certPem,
                                     std::string_view keyPem) {
  auto block = extractPEMBlock(domain, certPem);
  if (!block) return block.error();
  if (auto matched = matchKey(certPem, keyPem); !matched) return matched.error();
  return block;
}

Result<ImportedCerts> storeCustomCerts(const fs::path& configFolder, std::string_view domain,
                                       std::string_view certPem, std::string_view keyPem) {
  if (!namesOneFolder(domain))
    return Error(Sprintf("invalid domain '%s' for a certificate folder", domain));
  const fs::path relFolder = fs::path("certs") / std::string(domain);
  const fs::path folder = configFolder / relFolder;
  // Made step by step without following a link: a folder planted as a link would take the key
  // elsewhere.
  for (const auto& f : {configFolder / "certs", folder})
    if (!platform::MakeFolderNoLink(f, 0755))
      return Error(
          Sprintf("could not make directory '%s' to store certificates\n", folder.string()));
  if (auto w = platform::WriteFileAtomic(folder / "ca.pem", certPem, 0644); !w)
    return Error::wrap(Sprintf("failed to make copy of CA - %s\n", w.error().text()), w.error());
  if (auto w = platform::WriteFileAtomic(folder / "key.pem", keyPem, 0600); !w)
    return Error::wrap(Sprintf("failed to make copy of key - %s\n", w.error().text()), w.error());
  return ImportedCerts{(relFolder / "ca.pem").string(), (relFolder / "key.pem").string()};
}

Result<ImportedCerts> importCustomCerts(const fs::path& configFolder, std::string_view domain,
                                        std::string_view certBase64, std::string_view keyBase64) {
  if (!namesOneFolder(domain))
    return Error(Sprintf("invalid domain '%s' for a certificate folder", domain));
  auto cert = platform::Base64Decode(certBase64);
  if (!cert) return Error("illegal base64 data in certificate");
  if (auto block = extractPEMBlock(domain, *cert); !block) return block.error();
  auto key = platform::Base64Decode(keyBase64);
  if (!key) return Error("illegal base64 data in private key");
  auto block = checkCustomCerts(domain, *cert, *key);
  if (!block) return block.error();
  return storeCustomCerts(configFolder, domain, *block, *key);
}

}  // namespace quelt::api
