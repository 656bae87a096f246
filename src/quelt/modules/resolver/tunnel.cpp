/*
 * Turns the configured rules into registrations in the shared flow tables and hands inbound
 * connections to the resolvers found there. Accepting a rule derives its flows, builds a resolver
 * and calls Add; removing one derives the same flows again from the rule, so no handle has to be
 * kept between the two. An HTTP rule owns two flows: flows[0] for plain HTTP and flows[1] for TLS.
 * Resolve is the reading side and depends only on the flow id.
 */
#include "quelt/modules/resolver/tunnel.h"

#include "hubs/rule_flows.h"
#include "quelt/modules/acme/acme.h"
#include "quelt/modules/resolver/flow_tables.h"
#include "quelt/modules/resolver/http_resolver.h"
#include "quelt/modules/resolver/port_resolver.h"
#include "quelt/modules/resolver/tls_resolver.h"
#include "quelt/modules/trace/trace.h"
#include "tunnel/conn.h"

namespace quelt::resolver {

using hubs::tunFlowForHttp;
using hubs::tunFlowForPort;
using platform::ok;

Result<void> Tunnel::Init(const std::vector<PortRule>& ports, const std::vector<HttpRule>& https) {
  acme::Init();
  // AcceptPort has no failing path, so dropping its result loses nothing.
  for (const auto& rule : ports) (void)AcceptPort(rule);
  Result<void> first = ok();
  for (const auto& rule : https) {
    auto accepted = AcceptHttp(rule);
    // Testing `first` as well keeps the earliest error: if the second and third rules fail, the
    // second one's error is returned.
    if (!accepted && first) first = accepted;
  }
  return first;
}

void Tunnel::Add(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs,
                 PortRule ps) {
  addToFlows(flow, std::move(resolver), std::move(hs), std::move(ps));
}

bool Tunnel::Remove(const tunnel::Flow& flow) {
  return removeFromFlows(flow);
}

void Tunnel::Release() {
  releaseFlows();
}

boost::asio::awaitable<Result<void>> Tunnel::Resolve(std::uint64_t flowID,
                                                     std::shared_ptr<tunnel::Conn> conn) {
  auto found = resolverForFlow(flowID);
  if (!found) {
    // With no resolver to take the connection over, it has to be closed here.
    conn->Close();
    co_return found.error();
  }
  auto [address, known] = conn->GetIPAddress();
  // Logged before the hand-over, so the access line exists even when the resolver then fails.
  trace::Access(known ? address : "0.0.0.0", found->second.f.TupleString());
  co_return co_await found->first->Resolve(flowID, std::move(conn));
}

Result<void> Tunnel::AcceptHttp(const HttpRule& rule) {
  if (!rule) return Error("invalid (nil) http service argument");
  auto flows = tunFlowForHttp(*rule);
  Add(flows[0], newHttpResolver(executor_, rule), rule, nullptr);
  std::shared_ptr<tunnel::Resolver> secure;
  switch (hubs::TlsModeOf(*rule)) {
    case hubs::TlsMode::Auto:
    case hubs::TlsMode::Custom: {
      auto made = newTLSResolver(executor_, rule);
      if (!made) {
        trace::Warnf("nil TLSResolver returned for domain %s", rule->Domain);
        return made.error();
      }
      secure = std::move(*made);
      break;
    }
    case hubs::TlsMode::Passthrough:
      // Passthrough needs no TLS resolver: a plain Port resolver is used, with rule->Tls in the
      // place where AcceptPort passes the destination port.
      secure = std::make_shared<Port>(flows[1].ID(), rule->Destination, rule->Tls);
      break;
    case hubs::TlsMode::None:
      // Returns before the second Add, so flows[1] gets no resolver from this rule.
      return ok();
  }
  Add(flows[1], std::move(secure), rule, nullptr);
  return ok();
}

Result<void> Tunnel::AcceptPort(const PortRule& rule) {
  // An incomplete rule is skipped and still counts as success, whereas RemovePort reports a null
  // rule or a zero port as an error.
  if (!rule || rule->Destination.empty() || rule->Port == 0) return ok();
  auto flow = tunFlowForPort(*rule);
  Add(flow, std::make_shared<Port>(flow.ID(), rule->Destination, rule->DstPort), nullptr, rule);
  return ok();
}

Result<void> Tunnel::RemoveHttp(const HttpRule& rule) {
  if (!rule) return Error("invalid (nil) http service argument");
  if (rule->Domain.empty()) return Error("invalid http service (zero length domain)");
  for (const auto& flow : tunFlowForHttp(*rule)) Remove(flow);
  // The configuration matches domains without regard to case; so do the live rules.
  removeHttpRuleFlows(rule->Domain);
  // What Remove returned is ignored, so removing a rule that was never registered also succeeds.
  return ok();
}

Result<void> Tunnel::RemovePort(const PortRule& rule) {
  if (!rule) return Error("invalid (nil) port service argument");
  if (rule->Port == 0) return Error("invalid port (zero value)");
  Remove(tunFlowForPort(*rule));
  return ok();
}

Result<void> Tunnel::UpdateHttp(const HttpRule& rule) {
  if (!rule) return Error("invalid (nil) http service argument");
  if (rule->Domain.empty()) return Error("invalid http service (zero length domain)");
  // The new resolvers replace the old ones in place, so a flow that arrives meanwhile finds one
  // of them; then what the new rule no longer serves goes.
  auto accepted = AcceptHttp(rule);
  removeHttpRuleFlows(rule->Domain, accepted ? rule.get() : nullptr);
  return accepted;
}

Result<void> Tunnel::UpdatePort(const PortRule& rule) {
  auto removed = RemovePort(rule);
  // A rule that RemovePort refuses stops here, before anything is registered.
  if (!removed) return removed;
  return AcceptPort(rule);
}

}  // namespace quelt::resolver
