// The resolver of a rule's HTTPS flow when TLS ends in the client: with the rule's own
// certificate, or with automatic certificates from the certificate manager. Requests reach the
// chain without the path router.
#pragma once

#include <memory>

#include "platform/http/server.h"
#include "quelt/modules/resolver/rule_resolver.h"

namespace quelt::resolver {

class TLSResolver final : public RuleResolver {
 public:
  // `managed`: the certificate manager's hold on the rule's name, kept while the resolver lives.
  TLSResolver(const boost::asio::any_io_executor& executor,
              std::shared_ptr<hubs::HttpService> service, platform::http::TlsChooser tlsConfig,
              std::shared_ptr<void> managed = nullptr);

  // Starts the HTTPS server; ACME challenge requests are answered before the chain when the
  // rule uses automatic certificates.
  void init();

 private:
  platform::http::TlsChooser tlsConfig_;
  std::shared_ptr<void> managed_;
};

// Automatic certificate when "useLetsEnc" is set, else the custom certificate when "ca" and
// "privateKey" are both set; the server runs only when the constructor succeeded.
Result<std::shared_ptr<TLSResolver>> newTLSResolver(const boost::asio::any_io_executor& executor,
                                                    std::shared_ptr<hubs::HttpService> service);
Result<std::shared_ptr<TLSResolver>> newCustomTLSResolver(
    const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service);
Result<std::shared_ptr<TLSResolver>> newAcmeTLSResolver(
    const boost::asio::any_io_executor& executor, std::shared_ptr<hubs::HttpService> service);

// A certificate or key file named in a rule: relative to the configuration folder, with either
// separator, and never outside it.
Result<std::filesystem::path> ruleFilePath(const std::string& dirPath, const std::string& stored);

}  // namespace quelt::resolver
