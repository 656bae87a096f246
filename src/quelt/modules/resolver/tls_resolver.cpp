/*
 * Picks the certificate source of a rule, builds a resolver that ends TLS with it and starts its
 * server. Automatic certificates win over a custom pair, and a rule with neither gets an error.
 * The custom path checks and reads both files, then puts the resulting context behind a callback
 * that compares the server name of each handshake. The server starts last, once a shared pointer
 * owns the resolver, because its handler refers back to it weakly.
 */
#include "quelt/modules/resolver/tls_resolver.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/path_error.h"
#include "quelt/configuration.h"
#include "quelt/modules/acme/acme.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::resolver {

using platform::ok;
namespace {

namespace http = platform::http;

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is taken right after the failed open, before another call can overwrite it.
  if (!in) return platform::PathError("open", path, errno);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return platform::PathError("read", path, errno);
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// Both paths are checked before either file is read, and the first failure is returned as it is.
Result<platform::net::TlsContext> loadCertificate(const std::string& dir,
                                                  const hubs::HttpService& rule) {
  auto certPath = ruleFilePath(dir, rule.CA);
  if (!certPath) return certPath.error();
  auto keyPath = ruleFilePath(dir, rule.PrivateKey);
  if (!keyPath) return keyPath.error();
  auto cert = readFile(*certPath);
  if (!cert) return cert.error();
  auto key = readFile(*keyPath);
  if (!key) return key.error();
  return http::HttpsServerContext(*cert, *key);
}

}  // namespace

// Backslashes are turned into slashes first, so both separators normalize alike. Normalizing
// leaves a ".." that climbs out at the front, so testing the first element is enough:
// "certs\..\..\key.pem" becomes "../key.pem" and is refused, while "certs/../key.pem" becomes
// "key.pem" and passes. The empty test must come before begin() is dereferenced, and the root name
// test catches drive-relative paths such as "C:key.pem" on Windows.
Result<std::filesystem::path> ruleFilePath(const std::string& dirPath, const std::string& stored) {
  std::string native = stored;
  std::replace(native.begin(), native.end(), '\\', '/');
  std::filesystem::path relative = std::filesystem::path(native).lexically_normal();
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      *relative.begin() == "..")
    return Error("path " + stored + " is outside the configuration folder");
  return Result<std::filesystem::path>(boost::system::in_place_value,
                                       std::filesystem::path(dirPath) / relative);
}

TLSResolver::TLSResolver(const boost::asio::any_io_executor& executor,
                         std::shared_ptr<hubs::HttpService> service, http::TlsChooser tlsConfig,
                         std::shared_ptr<void> managed)
    : RuleResolver(executor, std::move(service), 443,
                   {"flow passed to TLSResolver is not one that was set", "[tls]: %s",
                    "%s: [tls-serveHTTP] recovered from panic in TLSResolver.ServeHTTP() - %v",
                    "[tls-serveHTTP]: finished processing chain"}),
      tlsConfig_(std::move(tlsConfig)),
      managed_(std::move(managed)) {}

void TLSResolver::init() {
  std::shared_ptr<http::Handler> handler = selfHandler();
  // When no challenge handler comes back, requests go straight to the resolver's own handler.
  if (service()->UseLetsEnc)
    if (auto wrapped = acme::GetChallengeHandle(handler)) handler = std::move(wrapped);
  startServer(std::move(handler), tlsConfig_);
}

Result<std::shared_ptr<TLSResolver>> newCustomTLSResolver(
    const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service) {
  auto context = loadCertificate(configuration().DirPath, *service);
  if (!context) {
    trace::Errorf("Error: loading certificates - %s", context.error().text());
    return Error::wrap("error loading certificate and key - " + context.error().text(),
                       context.error());
  }
  // Only the rule's own name gets the certificate, exactly as written (no case folding).
  auto callback = [domain = service->Domain, ctx = *context](
                      const http::ClientHelloInfo& hello) -> Result<platform::net::TlsContext> {
    trace::Debugf("[tls-custom-clientHello]: %s", hello.serverName);
    if (hello.serverName == domain) return ctx;
    trace::Warnf("[tls-custom-clietnHello]: no match for %s", hello.serverName);
    return Error("invalid domain requested for TLS resolver");
  };
  // The callback holds its own copies of the domain and the context, so `service` can be moved
  // away here.
  return std::make_shared<TLSResolver>(executor, std::move(service),
                                       http::ChooseContext(std::move(callback)));
}

Result<std::shared_ptr<TLSResolver>> newTLSResolver(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<hubs::HttpService> service) {
  // A placeholder, since Result needs a value or an error; each branch below replaces it or
  // returns.
  Result<std::shared_ptr<TLSResolver>> made = Error("");
  if (service->UseLetsEnc)
    made = newAcmeTLSResolver(executor, service);
  else if (!service->CA.empty() && !service->PrivateKey.empty())
    made = newCustomTLSResolver(executor, service);
  else
    return Error("http service fields/properties don't indicate TLS support");
  // A failed build returns before init(), so no server is started for it.
  if (!made) return made.error();
  (*made)->init();
  return made;
}

}  // namespace quelt::resolver
