// Process-wide flag values, bound by the command definitions. Only one command runs per process,
// so a value that several commands bind (with one default) never mixes two commands' input.
#pragma once

#include <string>

namespace quelt::policy {
struct Policy;
}

namespace quelt::commands {

// Root (persistent).
inline std::string configPath;  // --config, then the path the pre-run settled on
inline bool isUpdated = false;  // --is-updated (hidden)

// Shared by several commands.
inline int reconnectAttempts = 20;  // configure, unmanaged configure, start
inline int reconnectInterval = 30;  // --reconnect-wait of unmanaged configure, start
inline int traceLevel = 2;          // --trace of start, http, tcp
inline std::string destination;     // --destination of http, tcp, inspect, tunnel tcp forward
inline std::string execCmd;         // --exec of http, tcp, inspect
inline std::string webroot;         // --webroot of http, inspect
inline bool redirect = true;        // --redirect of http, inspect
inline std::string hostHeader;      // --host-header of http, inspect
inline std::string tunnelName;      // --name of edit, unmanaged configure
inline bool useDoH = false;         // --doh of configure, unmanaged configure
inline bool debug = false;          // --debug of configure, network ls

// configure
inline bool useLogin = true;  // --login; the pre-hooks of the quick tunnels set it too
inline bool useURL = false;
inline std::string jsonPath;  // --json (persistent)

// unmanaged configure
inline std::string unmanagedKey;
inline std::string unmanagedHostname;
inline std::string registrationToken;
inline std::string registrationID;
inline std::string tunnelHostname;

// start
inline bool profile = false;
inline std::string listenPorts;
inline bool reconnect = true;
inline int keepaliveInterval = 45;
inline bool staging = false;

// http, inspect (the port arguments are separate values, each 0 until an argument sets it)
inline std::string upstreamURL;
inline std::string defaultDoc;
inline int httpPort = 0;
inline int inspectPort = 0;
inline int tcpPort = 0;

// tunnel http add: its own values, apart from the quick tunnels' flags of the same names.
struct HttpAddFlags {
  std::string domain;
  std::string destination;
  int http = 0;
  int tls = 0;
  bool letsEncrypt = false;
  bool redirect = true;
  std::string ca;
  std::string key;
  std::string webroot;
  bool basicAuth = false;
  std::string basicAuthInline;
  bool password = false;
  bool enable2FA = false;
  std::string redirectURL;
  std::string hostHeader;
  std::string upstreamURL;
  bool insecureUpstream = false;
  std::string defaultDoc;
};
inline HttpAddFlags httpAddFlags;

// tunnel http rm and the firewall commands of both rule kinds
inline std::string ruleDomain;
inline int fwSeq = 0;
inline std::string fwNetwork;
inline bool removeAll = false;  // --all of firewall rm and tunnel tcp clear

// tunnel tcp
inline int edgePort = 0;  // --port: the port assigned by the edge server
inline int dstPort = 0;   // --dstport of tunnel tcp forward and the policy commands

// edit, shutdown, update
inline std::string editHostname;
inline bool shutdownRemove = false;
inline bool updateForce = false;
inline bool updateEnable = false;

// policy
inline std::string policyDestination;

// ports map
inline std::string mapTransport = "tcp";
inline std::string mapDestination;
inline int mapPort = 0;

// proxies socks listen
inline int socksPort = 0;

// gateway enable: its own ports, apart from tunnel http add's.
inline int gatewayHTTP = 80;
inline int gatewayTLS = 443;

// domain ls, network join (unattached groups)
inline bool domainPending = false;
inline std::string serverName;
inline std::string serverID;

// Pre-run state.
inline bool autoConf = false;  // set by the pre-hooks of inspect, http, tcp and shutdown
inline std::string policyPath;
// The loaded policy.json (the process-wide default policy); none when there is no file.
inline policy::Policy* policies = nullptr;

}  // namespace quelt::commands
