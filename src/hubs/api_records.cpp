/*
 * Converts the request, response and configuration records of the hubs API to and from JSON. Each
 * conversion pair hands one field list to WriteRecord and ReadRecord, so the two directions share
 * their keys. The lists can be chained: basicFields and ruleListFields hold groups of keys that
 * several records have in common, and other lists build on them. The quoted keys are the wire
 * format, so a C++ member can be renamed freely, but a changed key breaks whoever sends or reads
 * the old one.
 */
#include "hubs/api_records.h"

#include "ferrovane/record_fields.h"

namespace quelt::hubs {

using ferrovane::ReadRecord;
using ferrovane::WriteRecord;

namespace {

// The "updated" key here belongs to the request; UpdateClientResponse uses the same key for its
// own member, while ClientInfoResponse spells its key "isUpdated".
constexpr auto authRequestFields = [](auto& io, auto& r) {
  io("key", r.Key)("version", r.Version)("os", r.OS)("arch", r.Arch)("updated", r.Updated);
};
constexpr auto registerRequestFields = [](auto& io, auto& r) {
  io("token", r.Token)("id", r.ID)("hostname", r.Hostname)("name", r.Name);
};
// The two keys differ in style: "Name" is capitalised here, while RegisterRequest uses "name".
// Both spellings are part of the format and must not be evened out.
constexpr auto editTunRequestFields = [](auto& io, auto& r) {
  io("Name", r.Name)("hostname", r.Hostname);
};
// The three rule lists shared by RelayRequest, RelayResponse and TunConfiguration. A key added
// here appears in all three, and each of those types must then have the member, or the templates
// fail to compile.
constexpr auto ruleListFields = [](auto& io, auto& r) {
  io("https", r.Https)("ports", r.Ports)("portmaps", r.PortMaps);
};
constexpr auto portRequestFields = [](auto& io, auto& r) { io("port", r.Port); };
// Spelled "tunnelID", whereas the service's own records use "TunnelID".
constexpr auto tunRequestFields = [](auto& io, auto& r) { io("tunnelID", r.TunnelID); };
constexpr auto tunSessionFields = [](auto& io, auto& r) {
  io("host", r.Host)("established", r.Established)("uptime", r.Uptime)("client", r.Client);
};
// Has a status and a message but no "error" key, so it does not build on basicFields.
constexpr auto authResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("message", r.Message)("poolSize", r.PoolSize)("bandwidth", r.Bandwidth)(
      "previous", r.Previous);
};
constexpr auto registerResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("message", r.Message)("key", r.Key)("hostname", r.Hostname);
};
// Besides the status, two separate keys, "domainUnverified" and "planLimitation", let a reader
// tell these cases apart without parsing the message.
constexpr auto httpServiceResponseFields = [](auto& io, auto& r) {
  io("http", r.Http)("status", r.Status)("domainUnverified", r.DomainUnverified)(
      "planLimitation", r.PlanLimitation)("message", r.Message);
};
constexpr auto portServiceResponseFields = [](auto& io, auto& r) {
  io("port", r.Port)("status", r.Status)("message", r.Message);
};
// The same keys as the port service response, plus "warning", which is kept apart from "message".
constexpr auto portMapResponseFields = [](auto& io, auto& r) {
  io("port", r.Port)("status", r.Status)("warning", r.Warning)("message", r.Message);
};
// Returns io so that a caller can go on adding keys. The explicit reference matters: a plain auto
// return type would yield a copy of io, which could not bind to the auto& parameter of
// ruleListFields.
constexpr auto basicFields = [](auto& io, auto& r) -> auto& {
  return io("status", r.Status)("message", r.Message)("error", r.Error);
};
// Runs the shared status keys first and passes the io they return to the rule lists, giving
// "status", "message", "error", "https", "ports" and "portmaps".
constexpr auto relayResponseFields = [](auto& io, auto& r) {
  ruleListFields(basicFields(io, r), r);
};
// Holds the three keys of basicFields as well, but lists them itself, in another order and after
// "port". A key added to basicFields does not reach this record.
constexpr auto portMgmtResponseFields = [](auto& io, auto& r) {
  io("port", r.Port)("status", r.Status)("error", r.Error)("message", r.Message);
};
// The result of basicFields is called directly to add the one key that is specific to this
// response.
constexpr auto releaseResponseFields = [](auto& io, auto& r) {
  basicFields(io, r)("releases", r.Releases);
};
// Reports failures under "error" only; there is no "message" key here, nor in the service check,
// update and revert responses.
constexpr auto clientInfoResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("error", r.Error)("version", r.Version)(
      "runtimeVersion", r.RuntimeVersion)("isUpdated", r.IsUpdated);
};
constexpr auto serviceCheckFields = [](auto& io, auto& r) {
  io("flowID", r.FlowID)("available", r.Available);
};
// "services" is a member with a conversion of its own; the ServiceCheck list above gives the keys
// "flowID" and "available" for a single check.
constexpr auto serviceCheckResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("error", r.Error)("services", r.Services);
};
constexpr auto updateClientRequestFields = [](auto& io, auto& r) {
  io("enable", r.Enable)("force", r.Force)("restart", r.Restart);
};
// "restart" appears in the update request and again in this response, as separate members of
// separate records.
constexpr auto updateClientResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("updated", r.Updated)("version", r.Version)("restart", r.Restart)("error",
                                                                                           r.Error);
};
constexpr auto revertClientResponseFields = [](auto& io, auto& r) {
  io("status", r.Status)("error", r.Error)("restart", r.Restart);
};
// The inner chain of three keys yields the io that ruleListFields continues with, so the rule
// lists sit beside "version", "os" and "arch" at the same level, not in a nested object.
constexpr auto tunConfigurationFields = [](auto& io, auto& r) {
  ruleListFields(io("version", r.Version)("os", r.OS)("arch", r.Arch), r);
};

}  // namespace

void toJson(Json& j, const AuthRequest& r) {
  WriteRecord(j, r, authRequestFields);
}
Result<void> fromJson(const Json& j, AuthRequest& r) {
  return ReadRecord(j, r, authRequestFields);
}
void toJson(Json& j, const RegisterRequest& r) {
  WriteRecord(j, r, registerRequestFields);
}
Result<void> fromJson(const Json& j, RegisterRequest& r) {
  return ReadRecord(j, r, registerRequestFields);
}
void toJson(Json& j, const EditTunRequest& r) {
  WriteRecord(j, r, editTunRequestFields);
}
Result<void> fromJson(const Json& j, EditTunRequest& r) {
  return ReadRecord(j, r, editTunRequestFields);
}
// Uses the shared rule lists directly, as this request has no keys beyond them. A key meant for
// this request alone needs a new list that builds on ruleListFields, as RelayResponse has.
void toJson(Json& j, const RelayRequest& r) {
  WriteRecord(j, r, ruleListFields);
}
Result<void> fromJson(const Json& j, RelayRequest& r) {
  return ReadRecord(j, r, ruleListFields);
}
void toJson(Json& j, const PortRequest& r) {
  WriteRecord(j, r, portRequestFields);
}
Result<void> fromJson(const Json& j, PortRequest& r) {
  return ReadRecord(j, r, portRequestFields);
}
void toJson(Json& j, const TunRequest& r) {
  WriteRecord(j, r, tunRequestFields);
}
Result<void> fromJson(const Json& j, TunRequest& r) {
  return ReadRecord(j, r, tunRequestFields);
}
void toJson(Json& j, const TunSession& r) {
  WriteRecord(j, r, tunSessionFields);
}
Result<void> fromJson(const Json& j, TunSession& r) {
  return ReadRecord(j, r, tunSessionFields);
}
void toJson(Json& j, const AuthResponse& r) {
  WriteRecord(j, r, authResponseFields);
}
Result<void> fromJson(const Json& j, AuthResponse& r) {
  return ReadRecord(j, r, authResponseFields);
}
void toJson(Json& j, const RegisterResponse& r) {
  WriteRecord(j, r, registerResponseFields);
}
Result<void> fromJson(const Json& j, RegisterResponse& r) {
  return ReadRecord(j, r, registerResponseFields);
}
void toJson(Json& j, const HttpServiceResponse& r) {
  WriteRecord(j, r, httpServiceResponseFields);
}
Result<void> fromJson(const Json& j, HttpServiceResponse& r) {
  return ReadRecord(j, r, httpServiceResponseFields);
}
void toJson(Json& j, const PortServiceResponse& r) {
  WriteRecord(j, r, portServiceResponseFields);
}
Result<void> fromJson(const Json& j, PortServiceResponse& r) {
  return ReadRecord(j, r, portServiceResponseFields);
}
void toJson(Json& j, const PortMapResponse& r) {
  WriteRecord(j, r, portMapResponseFields);
}
Result<void> fromJson(const Json& j, PortMapResponse& r) {
  return ReadRecord(j, r, portMapResponseFields);
}
// The rules here have the same keys as in RelayRequest, because both go through ruleListFields.
void toJson(Json& j, const RelayResponse& r) {
  WriteRecord(j, r, relayResponseFields);
}
Result<void> fromJson(const Json& j, RelayResponse& r) {
  return ReadRecord(j, r, relayResponseFields);
}
void toJson(Json& j, const PortMgmtResponse& r) {
  WriteRecord(j, r, portMgmtResponseFields);
}
Result<void> fromJson(const Json& j, PortMgmtResponse& r) {
  return ReadRecord(j, r, portMgmtResponseFields);
}
void toJson(Json& j, const ReleaseResponse& r) {
  WriteRecord(j, r, releaseResponseFields);
}
Result<void> fromJson(const Json& j, ReleaseResponse& r) {
  return ReadRecord(j, r, releaseResponseFields);
}
void toJson(Json& j, const ClientInfoResponse& r) {
  WriteRecord(j, r, clientInfoResponseFields);
}
Result<void> fromJson(const Json& j, ClientInfoResponse& r) {
  return ReadRecord(j, r, clientInfoResponseFields);
}
void toJson(Json& j, const ServiceCheck& r) {
  WriteRecord(j, r, serviceCheckFields);
}
Result<void> fromJson(const Json& j, ServiceCheck& r) {
  return ReadRecord(j, r, serviceCheckFields);
}
void toJson(Json& j, const ServiceCheckResponse& r) {
  WriteRecord(j, r, serviceCheckResponseFields);
}
Result<void> fromJson(const Json& j, ServiceCheckResponse& r) {
  return ReadRecord(j, r, serviceCheckResponseFields);
}
void toJson(Json& j, const UpdateClientRequest& r) {
  WriteRecord(j, r, updateClientRequestFields);
}
Result<void> fromJson(const Json& j, UpdateClientRequest& r) {
  return ReadRecord(j, r, updateClientRequestFields);
}
void toJson(Json& j, const UpdateClientResponse& r) {
  WriteRecord(j, r, updateClientResponseFields);
}
Result<void> fromJson(const Json& j, UpdateClientResponse& r) {
  return ReadRecord(j, r, updateClientResponseFields);
}
void toJson(Json& j, const RevertClientResponse& r) {
  WriteRecord(j, r, revertClientResponseFields);
}
Result<void> fromJson(const Json& j, RevertClientResponse& r) {
  return ReadRecord(j, r, revertClientResponseFields);
}
// This conversion also depends on ruleListFields, so a change made there for the relay records
// alters the configuration's JSON too.
void toJson(Json& j, const TunConfiguration& r) {
  WriteRecord(j, r, tunConfigurationFields);
}
Result<void> fromJson(const Json& j, TunConfiguration& r) {
  return ReadRecord(j, r, tunConfigurationFields);
}

}  // namespace quelt::hubs
