// The flow keys under which the server sends a rule's traffic: the root resolver registers a
// rule's resolvers under them, and the management API's health check reports them per rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hubs/http_service.h"
#include "hubs/port_service.h"
#include "tunnel/flow.h"

namespace quelt::hubs {

// The key "tcp", host, port.
tunnel::Flow tcpFlow(std::string host, std::int64_t port);
// The flow keys of a rule: "tcp"/domain/80 and "tcp"/domain/443; "tcp"/no host/public port.
std::vector<tunnel::Flow> tunFlowForHttp(const HttpService& rule);
tunnel::Flow tunFlowForPort(const PortService& rule);

}  // namespace quelt::hubs
