// The DNS check before Let's Encrypt: each domain with automatic certificates must lead to the
// tunnel's server when its own name server is asked, or the ACME challenges cannot reach us.
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <sstream>

#include "platform/ascii.h"
#include "platform/dns/dns.h"
#include "platform/http/cookie_jar.h"
#include "platform/net/address.h"
#include "quelt/commands/records_http.h"
#include "quelt/commands/run_status.h"
#include "quelt/commands/start_stages.h"
#include "quelt/commands/tables.h"
#include "quelt/configuration.h"

namespace quelt::commands {
namespace {

namespace asio = boost::asio;
namespace dns = platform::dns;

// The registrable domain the rule's domain belongs to; empty when the list cannot split it.
std::string getRootDomainName(const std::string& domain) {
  std::string host = domain;
  if (!host.starts_with("http")) host = "http://" + host;
  // The part between the scheme and the first of port, path, query.
  const std::size_t start = host.find("://");
  if (start == std::string::npos) return {};
  host = host.substr(start + 3);
  host = host.substr(0, host.find_first_of(":/?#"));
  return platform::http::RegistrableDomain(platform::AsciiLower(host));
}

bool hostExistsInSet(const std::string& address, const std::vector<std::string>& set) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (ec) return false;
  for (const auto& s : set) {
    const auto b = asio::ip::make_address(s, ec);
    if (!ec && a == b) return true;
  }
  return false;
}

// A name server named in an answer, asked on the name-server port.
asio::awaitable<Result<std::string>> nsDialer(std::string nameserver) {
  auto found = co_await dns::LookupIP(dns::PublicServer(), nameserver);
  if (!found) co_return found.error();
  co_return Result<std::string>(boost::system::in_place_value,
                                platform::net::JoinHostPort(found->front(), dns::NameServerPort()));
}

}  // namespace

asio::awaitable<Result<void>> checkDNSForLE() {
  std::string serverHost;
  std::vector<std::shared_ptr<hubs::HttpService>> rules;
  {
    std::lock_guard lock(configurationMutex());
    serverHost = configuration().ServerHost;
    rules = configuration().Https;
  }
  if (serverHost.empty()) co_return Error("invalid (zero-length) server host");
  // Nothing is asked unless a rule wants certificates.
  bool wanted = false;
  for (const auto& rule : rules) wanted = wanted || (rule && rule->UseLetsEnc);
  if (!wanted) co_return platform::ok();
  if (auto split = platform::net::SplitHostPort(serverHost)) serverHost = split->first;

  const std::string resolver = dns::PublicServer();
  auto serverAddrs = co_await dns::LookupIP(resolver, serverHost);
  if (!serverAddrs) co_return serverAddrs.error();

  TableRecords rows;
  for (const auto& rule : rules) {
    if (!rule || !rule->UseLetsEnc) continue;
    const std::string root = getRootDomainName(rule->Domain);
    if (root.empty()) continue;
    auto servers = co_await dns::Query(resolver, root, dns::Type::NS);
    if (!servers) co_return servers.error();
    if (servers->empty()) continue;
    auto nameserver = co_await nsDialer(servers->front());
    if (!nameserver) co_return nameserver.error();
    auto addrs = co_await dns::LookupIP(*nameserver, rule->Domain);
    if (!addrs) co_return addrs.error();
    bool found = false;
    for (const auto& a : *addrs) found = found || hostExistsInSet(a, *serverAddrs);
    if (!found) rows.Emplace<dnsHttpRecord>(*rule, *addrs, *serverAddrs);
  }
  if (!rows.empty()) {
    std::ostringstream out;
    out << "Warning: HTTP/S rules for these domains (using Let's Encrypt) are not correctly "
           "setup:\n";
    rows.Print(out);
    out << "\n\n";
    printText(out.str());
  }
  co_return platform::ok();
}

}  // namespace quelt::commands
