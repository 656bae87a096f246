/*
 * Makes the TLS resolver for a rule whose certificate is obtained automatically. The rule's domain
 * is registered with the certificate manager, the manager's certificate callback is wrapped so
 * that each lookup is logged, and the resolver receives the chooser taken from those settings
 * together with the managed registration.
 */
#include "pellory/certificates.h"
#include "quelt/modules/acme/acme.h"
#include "quelt/modules/resolver/tls_resolver.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::resolver {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<pellory::Certificate>> loggedGetCertificate(pellory::GetCertificateFunc get,
                                                                   pellory::ClientHello hello) {
  trace::Debugf("[tls-acme-clientHello]: server name '%s'", hello.serverName);
  // Copied because the hello is moved into the callback, while the name is still needed for the
  // log lines after it.
  const std::string name = hello.serverName;
  auto cert = co_await get(std::move(hello));
  if (!cert)
    trace::Debugf("[acme]: '%s' GetCertificate() finished with error '%s'", name,
                  cert.error().text());
  else
    trace::Debugf("[acme]: '%s' GetCertificate() retrieved cert - '%t'", name, true);
  // Error or certificate, the result goes back unchanged; the wrapper adds nothing but log lines.
  co_return cert;
}

}  // namespace

// The certificate manager obtains the rule's certificate (or loads it from its store) and
// chooses the certificate of every handshake, the TLS-ALPN-01 challenge answer included.
Result<std::shared_ptr<TLSResolver>> newAcmeTLSResolver(
    const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service) {
  acme::Init();
  auto managed = acme::Add(service->Domain);
  auto settings = acme::TLSConfig();
  if (!settings)
    return Error("automatic certificates for " + service->Domain +
                 ": the certificate manager gave no TLS settings");
  // The callback must be replaced before Chooser() is called below, so that the chooser comes from
  // settings that already hold the logging version. The lambda owns the original callback and
  // hands each call its own copy, which lives in the coroutine while the lookup is suspended.
  settings->GetCertificate = [get =
                                  std::move(settings->GetCertificate)](pellory::ClientHello hello) {
    return loggedGetCertificate(get, std::move(hello));
  };
  return std::make_shared<TLSResolver>(executor, std::move(service), settings->Chooser(),
                                       std::move(managed));
}

}  // namespace quelt::resolver
