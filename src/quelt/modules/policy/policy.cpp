/*
 * Decides whether a host and port may be forwarded to, and edits, loads and saves the lists behind
 * that decision. Hosts are normalised on both sides of a comparison, so a list can keep an entry
 * much as it was typed and still match another spelling. The blocked list is consulted first, and
 * an allowed list restricts only when it holds something. Allow and Block change the lists in
 * memory; a separate Save writes them to a file.
 */
#include "quelt/modules/policy/policy.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/net/host_checks.h"

namespace quelt::policy {
namespace json = vadrel::encoding::json;

namespace {

void addPort(std::vector<int>& list, int port) {
  if (std::find(list.begin(), list.end(), port) == list.end()) list.push_back(port);
}

// Entries that are empty once normalised name no host and are ignored.
bool namesHost(const std::vector<std::string>& list, const std::string& normalized) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
    auto entry = NormalizeHost(e);
    return !entry.empty() && entry == normalized;
  });
}

bool hasHosts(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const std::string& e) { return !NormalizeHost(e).empty(); });
}

// Stores the entry trimmed and lower-cased but not fully normalised: " Example.COM. " is kept as
// "example.com." with its dot. Adding "example.com" afterwards changes nothing, because both
// normalise to the same text.
void addHost(std::vector<std::string>& list, std::string_view host) {
  std::string entry = platform::AsciiLower(platform::TrimSpace(host));
  if (NormalizeHost(entry).empty()) return;
  if (!namesHost(list, NormalizeHost(entry))) list.push_back(std::move(entry));
}

bool onList(const std::vector<int>& list, int port) {
  return std::find(list.begin(), list.end(), port) != list.end();
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = platform::AsciiLower(platform::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  // An address is compared as the address the resolver would connect to, however it is spelt.
  if (auto address = platform::net::ResolverAddress(h)) return address->to_string();
  return h;
}

void Port::Allow(int port) {
  addPort(Allowed, port);
}
void Port::Block(int port) {
  addPort(Blocked, port);
}
void Destination::Allow(std::string_view host) {
  addHost(Allowed, host);
}
void Destination::Block(std::string_view host) {
  addHost(Blocked, host);
}

bool Policy::AcceptHost(std::string_view host) const {
  if (host.empty()) return true;
  const std::string h = NormalizeHost(host);
  if (namesHost(Destinations.Blocked, h)) return false;
  // Blank entries do not count as an allowed list, so a list holding only those restricts nothing.
  return !hasHosts(Destinations.Allowed) || namesHost(Destinations.Allowed, h);
}

bool Policy::AcceptPort(int port) const {
  if (port == 0) return true;
  if (onList(Ports.Blocked, port)) return false;
  return Ports.Allowed.empty() || onList(Ports.Allowed, port);
}

void toJson(Json& j, const Port& p) {
  json::ObjectWriter(j).PutOmitEmpty("allowed", p.Allowed).PutOmitEmpty("blocked", p.Blocked);
}
Result<void> fromJson(const Json& j, Port& p) {
  return json::ObjectReader(j).Get("allowed", p.Allowed).Get("blocked", p.Blocked).Done();
}
void toJson(Json& j, const Destination& d) {
  json::ObjectWriter(j).PutOmitEmpty("allowed", d.Allowed).PutOmitEmpty("blocked", d.Blocked);
}
Result<void> fromJson(const Json& j, Destination& d) {
  return json::ObjectReader(j).Get("allowed", d.Allowed).Get("blocked", d.Blocked).Done();
}
void toJson(Json& j, const Policy& p) {
  json::ObjectWriter(j).Put("ports", p.Ports).Put("destinations", p.Destinations);
}
Result<void> fromJson(const Json& j, Policy& p) {
  return json::ObjectReader(j).Get("ports", p.Ports).Get("destinations", p.Destinations).Done();
}

Policy& defaultPolicy() {
  static Policy policy;
  return policy;
}

Result<Policy> Load(const std::filesystem::path& path) {
  Policy p;
  // Decoding fills a local policy, so a failure gives the caller the error alone and not a
  // half-filled policy.
  if (auto r = json::DecodeFile(path, p); !r) return r.error();
  return p;
}

Result<void> Save(const std::filesystem::path& path, const Policy& policy) {
  return json::EncodePrettyFile(path, policy);
}

}  // namespace quelt::policy
