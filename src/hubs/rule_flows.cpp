/*
 * Builds the flow keys that both resolver registration and health checks must share to match.
 */
#include "hubs/rule_flows.h"

namespace quelt::hubs {

tunnel::Flow tcpFlow(std::string host, std::int64_t port) {
  tunnel::Flow f;
  f.Protocol = "tcp";
  f.DestHost = std::move(host);
  // The public port goes into SrcPort, not a destination field.
  f.SrcPort = port;
  return f;
}

std::vector<tunnel::Flow> tunFlowForHttp(const HttpService& rule) {
  return {tcpFlow(rule.Domain, 80), tcpFlow(rule.Domain, 443)};
}

tunnel::Flow tunFlowForPort(const PortService& rule) {
  return tcpFlow("", rule.Port);
}

}  // namespace quelt::hubs
