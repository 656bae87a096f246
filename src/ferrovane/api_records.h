// The request and reply records of the service's web API.
#pragma once

#include <string>
#include <vector>

#include "ferrovane/server.h"
#include "ferrovane/software.h"
#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

struct AuthRequest {
  std::string Key;  // the account's API key
};

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct EditTunRequest {
  std::string Name;
};

// With the default the request carries "remove": false, so a caller has to ask for the deletion
// explicitly.
struct ShutdownTunRequest {
  bool Remove = false;  // also delete the tunnel
};

struct ServerJoinRequest {
  UID ServerID;
};

// Every reply starts with these three; "error" is the text of a refusal.
struct BasicResponse {
  // CallReplied tests this flag to tell success from refusal. Starting at false means that a reply
  // record counts as refused until decoding sets it to true.
  bool Status = false;
  std::string Message;
  // The default source of a refusal's text. When it is empty, Refusal builds a text from the
  // method and URL instead.
  std::string Error;
};

struct IdentResponse : BasicResponse {
  std::string Value;     // the identification token
  std::string IdentURL;  // the page the user opens in a browser
};

// The first two fields are flags, not amounts: they say whether a quota applies to the reply, not
// how large it is.
struct IdentAuthResponse : BasicResponse {
  bool MaxBandwidth = false;
  bool MaxTunnels = false;
  std::string APIKey;
  std::string Hostname;
  UID TunnelID;
};

// ListServer checks the status and then moves this vector out, so its callers don't see the record
// itself.
struct ServerListResponse : BasicResponse {
  std::vector<Server> Servers;
};

struct ServerJoinResponse : BasicResponse {
  std::string ServerHost;
  std::string ServerKey;
};

// Handled like the server list: ClientReleases hands on just the vector after the status check.
struct ReleaseResponse : BasicResponse {
  std::vector<Software> Releases;
};

void toJson(Json& j, const AuthRequest& r);
Result<void> fromJson(const Json& j, AuthRequest& r);
void toJson(Json& j, const LoginRequest& r);
Result<void> fromJson(const Json& j, LoginRequest& r);
void toJson(Json& j, const EditTunRequest& r);
Result<void> fromJson(const Json& j, EditTunRequest& r);
void toJson(Json& j, const ShutdownTunRequest& r);
Result<void> fromJson(const Json& j, ShutdownTunRequest& r);
void toJson(Json& j, const ServerJoinRequest& r);
Result<void> fromJson(const Json& j, ServerJoinRequest& r);
void toJson(Json& j, const BasicResponse& r);
Result<void> fromJson(const Json& j, BasicResponse& r);
void toJson(Json& j, const IdentResponse& r);
Result<void> fromJson(const Json& j, IdentResponse& r);
void toJson(Json& j, const IdentAuthResponse& r);
Result<void> fromJson(const Json& j, IdentAuthResponse& r);
void toJson(Json& j, const ServerListResponse& r);
Result<void> fromJson(const Json& j, ServerListResponse& r);
void toJson(Json& j, const ServerJoinResponse& r);
Result<void> fromJson(const Json& j, ServerJoinResponse& r);
void toJson(Json& j, const ReleaseResponse& r);
Result<void> fromJson(const Json& j, ReleaseResponse& r);

}  // namespace quelt::ferrovane
