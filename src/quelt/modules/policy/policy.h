// The local destination policy: the hosts and ports that the client's rules may forward to, kept
// in policy.json in the configuration folder. An empty policy lets everything pass; a blocked
// entry wins over an allowed one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::policy {

using vadrel::encoding::json::Json;

inline constexpr std::string_view FileName = "policy.json";

struct Port {
  std::vector<int> Allowed;
  std::vector<int> Blocked;

  // Each appends the port unless it is already on that list.
  void Allow(int port);
  void Block(int port);
};

struct Destination {
  std::vector<std::string> Allowed;
  std::vector<std::string> Blocked;

  // Each appends the host, lower-cased and trimmed, unless the list already names it.
  void Allow(std::string_view host);
  void Block(std::string_view host);
};

struct Policy {
  Port Ports;
  Destination Destinations;

  bool Accept(std::string_view host, int port) const {
    return AcceptHost(host) && AcceptPort(port);
  }
  // An empty host passes. Hosts compare as NormalizeHost gives them.
  bool AcceptHost(std::string_view host) const;
  // Port 0 passes.
  bool AcceptPort(int port) const;
};

void toJson(Json& j, const Port& p);
Result<void> fromJson(const Json& j, Port& p);
void toJson(Json& j, const Destination& d);
Result<void> fromJson(const Json& j, Destination& d);
void toJson(Json& j, const Policy& p);
Result<void> fromJson(const Json& j, Policy& p);

// The host in the form entries are compared in: lower case, trimmed, without a trailing dot; an
// IP address in any spelling the resolver reads (brackets, IPv4-mapped and inet_aton forms) as
// its plain address text.
std::string NormalizeHost(std::string_view host);

// The process-wide policy, empty until the pre-run loads policy.json. It changes only before a
// tunnel starts, so readers take no lock.
Policy& defaultPolicy();

// Decodes a policy file.
Result<Policy> Load(const std::filesystem::path& path);
// Writes the policy tab-indented with a final newline, atomically and owner-only.
Result<void> Save(const std::filesystem::path& path, const Policy& policy);

}  // namespace quelt::policy
