// The process-wide client of the service's web API: account log-in and identification, the
// list of edge servers and joining one, tunnel rename and shut-down, client releases. Init sets
// the base URL and a fresh HTTP client whose cookie jar carries the service's session from the
// log-in calls to every later call. Calls made before Init fail with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrovane/api_records.h"
#include "ferrovane/json_call.h"
#include "ferrovane/server.h"
#include "ferrovane/software.h"
#include "platform/error.h"
#include "platform/http/client.h"

namespace quelt::ferrovane {

template <class T>
using Call = boost::asio::awaitable<Result<T>>;

// An empty scheme follows from the port (80 and 8080 "http", 443 "https"). QUELT_SERVICE_URL,
// when set, replaces the base URL that the arguments give. Replaces any earlier client, so the
// old session is forgotten.
Result<void> Init(std::string scheme, std::string host, std::uint16_t port, bool useDOH);

// The base URL in force; empty before Init.
std::string Address();

Call<BasicResponse> Auth(std::string key);
// Auth with the reply kept beside a refusal, for callers that word the two apart.
boost::asio::awaitable<Replied<BasicResponse>> AuthReplied(std::string key);
Call<void> Ping();
Call<IdentResponse> InitClient();
boost::asio::awaitable<Replied<IdentAuthResponse>> InitWithLogin(LoginRequest request);
// One poll of the browser identification that InitClient started.
boost::asio::awaitable<Replied<IdentAuthResponse>> CheckIdentAuth(std::string token);
Call<BasicResponse> EditTunnel(EditTunRequest request);
Call<BasicResponse> ShutdownTunnel(ShutdownTunRequest request);
Call<std::vector<Server>> ListServer(bool debug);
Call<ServerJoinResponse> JoinServer(ServerJoinRequest request);
Call<std::vector<Software>> ClientReleases();

// Tests: forgets the client and its session.
void Reset();

}  // namespace quelt::ferrovane
