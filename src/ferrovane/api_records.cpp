/*
 * Maps the web API's request and reply records to and from JSON. Each record has one field list
 * that pairs a JSON key with a member; its toJson runs the list through WriteRecord and its
 * fromJson runs the same list through ReadRecord, so a key changed in the list changes in both
 * directions. The lists are generic lambdas because the record is const when written and mutable
 * when read. ReadRecord goes through the whole list before it reports a failure.
 */
#include "ferrovane/api_records.h"

#include "ferrovane/record_fields.h"

namespace quelt::ferrovane {
namespace {

constexpr auto authRequestFields = [](auto& io, auto& r) { io("key", r.Key); };
constexpr auto loginRequestFields = [](auto& io, auto& r) {
  io("email", r.Email)("password", r.Password);
};
constexpr auto editTunRequestFields = [](auto& io, auto& r) { io("name", r.Name); };
constexpr auto shutdownTunRequestFields = [](auto& io, auto& r) { io("remove", r.Remove); };
constexpr auto serverJoinRequestFields = [](auto& io, auto& r) { io("serverID", r.ServerID); };

// Shared head of most reply lists. It returns io so that a derived record's list can chain its own
// keys after these three. The explicit "auto&" matters: plain auto would return a copy of the
// writer or reader, and the later keys would go through that copy.
constexpr auto basicFields = [](auto& io, auto& r) -> auto& {
  return io("status", r.Status)("message", r.Message)("error", r.Error);
};
constexpr auto identFields = [](auto& io, auto& r) {
  basicFields(io, r)("value", r.Value)("identUrl", r.IdentURL);
};
// "error" stands after the two quota flags in this reply.
constexpr auto identAuthFields = [](auto& io, auto& r) {
  // Spelled out instead of starting with basicFields, which would name "error" third, ahead of
  // "maxBandwidth" and "maxTunnels".
  io("status", r.Status)("message", r.Message)("maxBandwidth", r.MaxBandwidth)(
      "maxTunnels", r.MaxTunnels)("error", r.Error)("apiKey", r.APIKey)("hostname", r.Hostname)(
      "tunnelID", r.TunnelID);
};
// The outer keys are lower-case here, while each element follows Server's own list, whose keys are
// capitalised ("ID", "Hostname").
constexpr auto serverListFields = [](auto& io, auto& r) {
  basicFields(io, r)("servers", r.Servers);
};
constexpr auto serverJoinFields = [](auto& io, auto& r) {
  basicFields(io, r)("serverHost", r.ServerHost)("serverKey", r.ServerKey);
};
constexpr auto releaseFields = [](auto& io, auto& r) {
  basicFields(io, r)("releases", r.Releases);
};

}  // namespace

void toJson(Json& j, const AuthRequest& r) {
  WriteRecord(j, r, authRequestFields);
}
Result<void> fromJson(const Json& j, AuthRequest& r) {
  return ReadRecord(j, r, authRequestFields);
}
void toJson(Json& j, const LoginRequest& r) {
  WriteRecord(j, r, loginRequestFields);
}
Result<void> fromJson(const Json& j, LoginRequest& r) {
  return ReadRecord(j, r, loginRequestFields);
}
void toJson(Json& j, const EditTunRequest& r) {
  WriteRecord(j, r, editTunRequestFields);
}
Result<void> fromJson(const Json& j, EditTunRequest& r) {
  return ReadRecord(j, r, editTunRequestFields);
}
void toJson(Json& j, const ShutdownTunRequest& r) {
  WriteRecord(j, r, shutdownTunRequestFields);
}
Result<void> fromJson(const Json& j, ShutdownTunRequest& r) {
  return ReadRecord(j, r, shutdownTunRequestFields);
}
void toJson(Json& j, const ServerJoinRequest& r) {
  WriteRecord(j, r, serverJoinRequestFields);
}
Result<void> fromJson(const Json& j, ServerJoinRequest& r) {
  return ReadRecord(j, r, serverJoinRequestFields);
}
void toJson(Json& j, const BasicResponse& r) {
  WriteRecord(j, r, basicFields);
}
Result<void> fromJson(const Json& j, BasicResponse& r) {
  return ReadRecord(j, r, basicFields);
}
// A reply derived from BasicResponse needs its own pair of overloads. Without them a direct call
// would still compile through the conversion to the base, and the added fields would be silently
// left out.
void toJson(Json& j, const IdentResponse& r) {
  WriteRecord(j, r, identFields);
}
Result<void> fromJson(const Json& j, IdentResponse& r) {
  return ReadRecord(j, r, identFields);
}
void toJson(Json& j, const IdentAuthResponse& r) {
  WriteRecord(j, r, identAuthFields);
}
Result<void> fromJson(const Json& j, IdentAuthResponse& r) {
  return ReadRecord(j, r, identAuthFields);
}
void toJson(Json& j, const ServerListResponse& r) {
  WriteRecord(j, r, serverListFields);
}
Result<void> fromJson(const Json& j, ServerListResponse& r) {
  return ReadRecord(j, r, serverListFields);
}
void toJson(Json& j, const ServerJoinResponse& r) {
  WriteRecord(j, r, serverJoinFields);
}
Result<void> fromJson(const Json& j, ServerJoinResponse& r) {
  return ReadRecord(j, r, serverJoinFields);
}
void toJson(Json& j, const ReleaseResponse& r) {
  WriteRecord(j, r, releaseFields);
}
Result<void> fromJson(const Json& j, ReleaseResponse& r) {
  return ReadRecord(j, r, releaseFields);
}

}  // namespace quelt::ferrovane
