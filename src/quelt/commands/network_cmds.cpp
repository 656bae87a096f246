// `network`: built with its flags but attached to no parent.
#include <iostream>

#include "ferrovane/client.h"
#include "platform/format.h"
#include "quelt/commands/await.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// The service session that the server calls need; false after printing why there is none.
bool authenticate() {
  // Two kinds of failure are told apart. A reply that refuses the key is reported first, with the
  // service's own reason; an error of the call itself comes second. Success needs neither of them.
  auto auth = Await(ferrovane::AuthReplied(configuration().Key));
  if (auth.reply && !auth.reply->Status) {
    std::cout << "auth: " << auth.reply->Error << "\n";
    return false;
  }
  if (auth.error) {
    std::cout << "auth: " << auth.error->text() << "\n";
    return false;
  }
  return true;
}

void listServers(Command&, const std::vector<std::string>&) {
  // The reason has already been printed, so the handler just returns; unlike a failed join, this
  // does not go through exitWithError.
  if (!authenticate()) return;
  auto servers = Await(ferrovane::ListServer(debug));
  if (!servers) {
    std::cout << "edit: " << servers.error().text() << "\n";
    return;
  }
  for (const auto& server : *servers) std::cout << server.String() << "\n";
}

// Joins by the ID given with --id, then records the answer locally. The steps depend on each
// other: the session comes first, and the key and host to store exist only in the join reply.
void joinServer(Command&, const std::vector<std::string>&) {
  if (!authenticate()) return;
  auto joined = Await(ferrovane::JoinServer({ferrovane::UIDFromString(serverID)}));
  if (!joined) exitWithError(Sprintf("Error: could not join selected server - %s", joined.error()));
  std::cout << "Joined new server!\n";
  auto saved = saveConfiguration([&](Configuration& c) {
    // Key and host describe the same server, so they change within one save; storing one without
    // the other would pair a host with the wrong key.
    c.ServerKey = joined->ServerKey;
    c.ServerHost = joined->ServerHost;
  });
  if (!saved) exitWithError(Sprintf("Error: internal error - '%s'\n", saved.error()));
}

}  // namespace

// Sets NetworkCmd and gives it both subcommands. A bare "network" only prints its usage.
void InitNetworkCmds() {
  NetworkCmd = NewCommand("network", "Manage edge network setting");
  NetworkCmd->SetRun(printUsage);

  auto ls = NewCommand("ls", "List all available servers to join");
  // The variable is shared with configure's --debug, so both bindings must keep the same default.
  BoolVar(*ls, debug, "debug", false, "connect to servers running beta releases");
  ls->SetRun(initCommands(listServers, true));
  NetworkCmd->AddCommand(ls);

  auto join = NewCommand("join", "Select the edge server as source of tunnel traffic");
  StringVar(*join, serverName, "name", "", "hostname of the server");
  StringVar(*join, serverID, "id", "", "unique ID of the server");
  join->SetRun(initCommands(joinServer, true));
  NetworkCmd->AddCommand(join);
}

}  // namespace quelt::commands
