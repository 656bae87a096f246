/*
 * Settles the global flag values in place and derives the rules to serve and to register. Invalid
 * flags are replaced with a warning before the configuration is consulted, so later steps compare
 * against usable values.
 */
#include "quelt/commands/start_options.h"

#include "platform/format.h"
#include "quelt/commands/flags.h"

namespace quelt::commands {

using platform::Sprintf;

void setupReconnectOptions(const Configuration& config, std::ostream& out) {
  if (reconnectInterval < 0) {
    out << Sprintf(
        "Warning: invalid value for reconnect timeout, must be >= 0, using default timeout %ss\n",
        std::to_string(defaultReconnectInterval));
    reconnectInterval = defaultReconnectInterval;
  }
  if (reconnectAttempts == 0) {
    out << Sprintf(
        "Warning: invalid value for max reconnect attempts, must be > 0 or < 0 (forever), using "
        "default attempts %ss\n",
        std::to_string(defaultReconnectAttempts));
    reconnectAttempts = defaultReconnectAttempts;
  }
  // Managed tunnels drop the interval flag without a warning, though the record below may still
  // set one: flag 5 and record 60 give 30, then 60. The attempts flag is kept.
  if (!config.Unmanaged) reconnectInterval = defaultReconnectInterval;
  if (const auto& file = config.Reconnection) {
    // A flag given with the default value looks like one not given: 30 on the command line and 10
    // in the record give 10.
    if (reconnectInterval == defaultReconnectInterval && file->Interval > 0)
      reconnectInterval = file->Interval;
    if (reconnectAttempts == defaultReconnectAttempts && file->Attempts != 0)
      reconnectAttempts = file->Attempts;
  }
  out << std::flush;
}

void setupKeepalive(const Configuration& config, std::ostream& out) {
  // Unmanaged, 10 becomes 15 and 60 stays; managed, 60 goes back to 45.
  if (config.Unmanaged) {
    if (keepaliveInterval < minKeepalive) {
      out << "Warning: invalid value for keep-alive timeout, must be >= 15, using minimum value "
             "of 15s\n";
      keepaliveInterval = minKeepalive;
    }
  } else if (keepaliveInterval != defaultKeepalive) {
    out << "Warning: custom keep-alive timeout is only available on unmanaged (Talvik) servers, "
           "using default...\n";
    keepaliveInterval = defaultKeepalive;
  }
  out << std::flush;
}

bool addDefaultRule(Configuration& config) {
  if (config.Unmanaged || !config.Https.empty()) return false;
  for (const auto& rule : config.Ports)
    if (rule && !rule->Destination.empty() && rule->DstPort > 0) return false;
  auto rule = std::make_shared<hubs::HttpService>();
  rule->Domain = config.Hostname;
  rule->Secure = true;
  rule->Redirect = true;
  // Both places get this one rule, so the assignment must come before the move.
  config.DefaultRule = rule;
  config.Https.push_back(std::move(rule));
  return true;
}

std::vector<std::shared_ptr<hubs::PortService>> relayPortRules(const Configuration& config) {
  std::vector<std::shared_ptr<hubs::PortService>> rules;
  // Tests the public port, not DstPort as addDefaultRule does: a rule with DstPort 80 and Port 0
  // prevents the default rule but is not registered.
  for (const auto& rule : config.Ports)
    if (rule && !rule->Destination.empty() && rule->Port != 0) rules.push_back(rule);
  return rules;
}

}  // namespace quelt::commands
