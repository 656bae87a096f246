// The request and reply records of the edge/relay server API under /api/v1.0/, and the rule set
// that the management API exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferrovane/api_records.h"
#include "ferrovane/software.h"
#include "ferrovane/tunnel.h"
#include "ferrovane/uid.h"
#include "hubs/http_service.h"
#include "hubs/port_map.h"
#include "hubs/port_service.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::hubs {

using vadrel::encoding::json::Json;
using vadrel::encoding::json::Time;

// The rule lists as requests carry them: an absent list is written as null.
using HttpServiceList = std::optional<std::vector<std::shared_ptr<HttpService>>>;
using PortServiceList = std::optional<std::vector<std::shared_ptr<PortService>>>;
using PortMapList = std::optional<std::vector<std::shared_ptr<PortMap>>>;

// Client::Auth fills this by position from key, version, os, arch and updated. The first four
// fields share one type, so reordering them would still compile and send values under the wrong
// names. Client::DeleteAuthKey sends the same record with nothing but Key set.
struct AuthRequest {
  std::string Key;
  std::string Version;
  std::string OS;
  std::string Arch;
  bool Updated = false;  // this run is the hand-over to a newer stored client
};

// Client::Register takes this in an optional and refuses an empty one before it contacts the
// server.
struct RegisterRequest {
  std::string Token;
  std::string ID;
  std::string Hostname;
  std::string Name;
};

// Filled by position in Client::EditTunnel, name first; both fields are strings, so a changed
// order would swap them without a compile error.
struct EditTunRequest {
  std::string Name;  // written as "Name"
  std::string Hostname;
};

// One record serves both Client::MakeRelay and Client::DropRelay. The lists hold shared pointers,
// so copying a request copies no rules: a change made through another holder before the request is
// turned into JSON is sent too.
struct RelayRequest {
  HttpServiceList Https;
  PortServiceList Ports;
  PortMapList PortMaps;
};

// Sixteen bits bound the port to 0..65535; a wider value must be range-checked before it is stored
// here.
struct PortRequest {
  std::uint16_t Port = 0;
};

struct TunRequest {
  ferrovane::UID TunnelID;
};

using BasicResponse = ferrovane::BasicResponse;

// A session of the same tunnel that the server ended at this log-in.
struct TunSession {
  std::string Host;
  Time Established;
  // A session of 90 seconds is 90000000000 here, so divide by 1000000000 before showing seconds.
  std::int64_t Uptime = 0;  // nanoseconds
  ferrovane::TunClient Client;
};

// Client::Auth returns this beside the error when the server refuses, so details such as Bandwidth
// can still be read after a failed log-in.
struct AuthResponse {
  bool Status = false;
  std::string Message;
  std::int64_t PoolSize = 0;  // data connections the server grants
  bool Bandwidth = false;     // the account's bandwidth quota is reached
  // Empty when the reply names no ended session; test it before reading.
  std::optional<TunSession> Previous;
};

// Key is what a later Client::Auth call logs in with, so the caller has to keep it.
struct RegisterResponse {
  bool Status = false;
  std::string Message;
  std::string Key;  // the tunnel's server key
  std::string Hostname;
};

// Holds a rule of its own by value, unlike the shared pointers of RelayRequest; editing it leaves
// the requested rule untouched.
struct HttpServiceResponse {
  HttpService Http;
  bool Status = false;
  bool DomainUnverified = false;
  bool PlanLimitation = false;
  std::string Message;
};

// Port is 64 bits wide here but 16 in PortService and PortRequest. Check the range before
// narrowing: 70000 would wrap to 4464.
struct PortServiceResponse {
  std::int64_t Port = 0;
  bool Status = false;
  std::string Message;
};

// Port matches PortMap::ListenPort, not DstPort, when a result is paired with its map.
struct PortMapResponse {
  std::int64_t Port = 0;  // the local listening port
  bool Status = false;
  bool Warning = false;
  std::string Message;
};

// A returned record is no proof that the rules were accepted: the calls turn no per-rule refusal
// into an error, so each entry's Status has to be read. These lists are plain vectors, so they
// cannot tell an absent list from an empty one as the request's lists can.
struct RelayResponse : BasicResponse {
  std::vector<HttpServiceResponse> Https;
  std::vector<PortServiceResponse> Ports;
  std::vector<PortMapResponse> PortMaps;
};

// Client::AllocatePort and Client::ReleasePort return this unjudged, so check Status before using
// Port; 0 is merely the value it starts with.
struct PortMgmtResponse {
  std::uint16_t Port = 0;
  bool Status = false;
  std::string Error;
  std::string Message;
};

// Client::ClientReleases judges the base part and passes on nothing but Releases.
struct ReleaseResponse : BasicResponse {
  std::vector<ferrovane::Software> Releases;
};

// The management API's answer to "info".
struct ClientInfoResponse {
  bool Status = false;
  std::string Error;
  std::string Version;
  std::string RuntimeVersion;
  bool IsUpdated = false;
};

// The management API's health probe answer: one entry per probed flow.
struct ServiceCheck {
  std::uint64_t FlowID = 0;
  bool Available = false;
};

struct ServiceCheckResponse {
  bool Status = false;
  std::string Error;
  std::vector<ServiceCheck> Services;
};

struct UpdateClientRequest {
  bool Enable = false;
  bool Force = false;
  bool Restart = false;
};

// Updated is kept apart from Status, so a reply can report success without an update having taken
// place.
struct UpdateClientResponse {
  bool Status = false;
  bool Updated = false;
  std::string Version;
  bool Restart = false;
  std::string Error;
};

struct RevertClientResponse {
  bool Status = false;
  std::string Error;
  bool Restart = false;
};

// Uses the optional lists of RelayRequest, so an absent list stays distinct from an empty one, and
// a copy shares its rules with the source.
struct TunConfiguration {
  std::string Version;
  std::string OS;
  std::string Arch;
  HttpServiceList Https;
  PortServiceList Ports;
  PortMapList PortMaps;
};

// The overloads live in the namespace of their records, where argument-dependent lookup finds them
// for an unqualified call. A new record needs its own pair, and the Result of fromJson has to be
// checked before the record is used.
void toJson(Json& j, const AuthRequest& r);
Result<void> fromJson(const Json& j, AuthRequest& r);
void toJson(Json& j, const RegisterRequest& r);
Result<void> fromJson(const Json& j, RegisterRequest& r);
void toJson(Json& j, const EditTunRequest& r);
Result<void> fromJson(const Json& j, EditTunRequest& r);
void toJson(Json& j, const RelayRequest& r);
Result<void> fromJson(const Json& j, RelayRequest& r);
void toJson(Json& j, const PortRequest& r);
Result<void> fromJson(const Json& j, PortRequest& r);
void toJson(Json& j, const TunRequest& r);
Result<void> fromJson(const Json& j, TunRequest& r);
void toJson(Json& j, const TunSession& r);
Result<void> fromJson(const Json& j, TunSession& r);
void toJson(Json& j, const AuthResponse& r);
Result<void> fromJson(const Json& j, AuthResponse& r);
void toJson(Json& j, const RegisterResponse& r);
Result<void> fromJson(const Json& j, RegisterResponse& r);
void toJson(Json& j, const HttpServiceResponse& r);
Result<void> fromJson(const Json& j, HttpServiceResponse& r);
void toJson(Json& j, const PortServiceResponse& r);
Result<void> fromJson(const Json& j, PortServiceResponse& r);
void toJson(Json& j, const PortMapResponse& r);
Result<void> fromJson(const Json& j, PortMapResponse& r);
void toJson(Json& j, const RelayResponse& r);
Result<void> fromJson(const Json& j, RelayResponse& r);
void toJson(Json& j, const PortMgmtResponse& r);
Result<void> fromJson(const Json& j, PortMgmtResponse& r);
void toJson(Json& j, const ReleaseResponse& r);
Result<void> fromJson(const Json& j, ReleaseResponse& r);
void toJson(Json& j, const ClientInfoResponse& r);
Result<void> fromJson(const Json& j, ClientInfoResponse& r);
void toJson(Json& j, const ServiceCheck& r);
Result<void> fromJson(const Json& j, ServiceCheck& r);
void toJson(Json& j, const ServiceCheckResponse& r);
Result<void> fromJson(const Json& j, ServiceCheckResponse& r);
void toJson(Json& j, const UpdateClientRequest& r);
Result<void> fromJson(const Json& j, UpdateClientRequest& r);
void toJson(Json& j, const UpdateClientResponse& r);
Result<void> fromJson(const Json& j, UpdateClientResponse& r);
void toJson(Json& j, const RevertClientResponse& r);
Result<void> fromJson(const Json& j, RevertClientResponse& r);
void toJson(Json& j, const TunConfiguration& r);
Result<void> fromJson(const Json& j, TunConfiguration& r);

}  // namespace quelt::hubs
