/*
 * Keeps four tables that share ownership of the same tunnel records, so one tunnel can be reached
 * by different keys. New lists a tunnel under its user, session and tunnel ids; Register adds a
 * key per flow, which Relay uses to find the tunnel that takes an outside stream. Release removes
 * those keys before it shuts the tunnel down.
 */
#include "tunnel/mux.h"

namespace quelt::tunnel {

std::shared_ptr<Tunnel> Mux::New(const tunnel::UID& userID, const tunnel::UID& tunID,
                                 const std::string& sessionID, std::shared_ptr<Resolver> resolver) {
  std::lock_guard lock(mutex_);
  auto t = std::make_shared<Tunnel>(sessionID, userID, tunID, NewConnPool(std::move(resolver)));
  // Appended, not set: a user may have several sessions at once.
  users_.append(userID.String(), t);
  sessions_.set(sessionID, t);
  tunnels_.set(tunID.String(), t);
  return t;
}

void Mux::Register(const Flow& flow, const std::shared_ptr<Tunnel>& tunnel) {
  if (!tunnel) return;
  std::lock_guard lock(mutex_);
  tunnel->Register(flow);
  // Relay and ForFlow look up the decimal text of the id, so a flow is found only when
  // flow.String() gives that same text.
  flows_.set(flow.String(), tunnel);
}

void Mux::Unregister(const Flow& flow, const std::shared_ptr<Tunnel>& tunnel) {
  if (!tunnel) return;
  tunnel->Unregister(flow);
  flows_.remove(flow.String());
}

Result<void> Mux::Relay(std::uint64_t flowID, Stream conn) {
  std::lock_guard lock(mutex_);
  auto t = flows_.get(std::to_string(flowID));
  if (!t) return Error("no tunnel available for relaying connection traffic");
  return t->Relay(flowID, std::move(conn));
}

Result<void> Mux::Release(const std::shared_ptr<Tunnel>& tunnel) {
  if (!tunnel) return ok();
  // The ids must be read before tunnel->Release(), which empties that list.
  for (auto id : tunnel->relays()) flows_.remove(std::to_string(id));
  users_.removeWithID(tunnel->UserID(), tunnel->SessionID());
  sessions_.remove(tunnel->SessionID());
  tunnels_.remove(tunnel->TunID());
  tunnel->Release();
  return ok();
}

Mux& Registry() {
  static Mux registry;
  return registry;
}

}  // namespace quelt::tunnel
