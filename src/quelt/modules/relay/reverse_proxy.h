// The rule's local upstream service: static files from an optional web root answer first,
// everything else, WebSocket upgrades included, goes through the platform's single-host reverse
// proxy (502 when the upstream fails).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/reverse_proxy.h"
#include "quelt/modules/relay/file_server.h"
#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class ReverseProxy final : public Handler {
 public:
  ReverseProxy(std::string webroot, std::string destination, int port, bool tls,
               bool insecureUpstream, std::shared_ptr<platform::http::ReverseProxy> upstream);

  std::string Name() const override { return "reverse-proxy"; }
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) override;

  const std::string& Destination() const { return destination_; }
  int Port() const { return port_; }
  bool Tls() const { return tls_; }

 private:
  std::string webroot_;
  std::string destination_;
  int port_;
  bool tls_;
  bool insecureUpstream_;
  std::shared_ptr<platform::http::ReverseProxy> upstream_;
  std::shared_ptr<FileServer> fs_;  // only with a web root
};

// To "http://destination:port"; null when that is no URL. A failed exchange with the upstream
// writes a warning naming `domain`, the rule's (a bounded number a minute).
std::shared_ptr<ReverseProxy> NewReverseProxy(std::string webroot, std::string destination,
                                              int port, bool insecureUpstream,
                                              std::string domain = {});

// To `upstreamURL` (http or https; its path goes in front of every request path and its query
// is joined to the request's); null when the URL is not usable.
std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string webroot, std::string_view upstreamURL,
                                                 bool insecureUpstream, std::string domain = {});

}  // namespace quelt::relay
