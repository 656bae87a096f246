/*
 * Picks an edge server for the configuration and joins it. The server list is fetched, reduced to
 * usable servers and grouped by region; the region then comes from the console menu or from the
 * caller. Both ways end in joinServer, which picks one server of that region at random and saves
 * the returned key and host. A log-in must have stored the account key before the menu is used.
 */
#include "quelt/commands/configure_server.h"

#include <iostream>

#include "ferrovane/client.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "quelt/commands/await.h"
#include "quelt/commands/configure.h"
#include "quelt/commands/configure_input.h"
#include "quelt/commands/flags.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::commands {
namespace {

namespace fv = ferrovane;
using platform::Sprintf;

// A MaxTunnels of 0 or less means no limit. With a limit of 50, a server with 50 tunnels is left
// out and one with 49 is kept.
bool usable(const fv::Server& s) {
  return s.IsActive() && (s.MaxTunnels <= 0 || s.NumTunnels != s.MaxTunnels);
}

// A list that cannot be had gives an empty menu.
ServersByRegion getServersByRegion() {
  auto list = Await(fv::ListServer(debug));
  if (!list) return {};
  return groupServers(std::move(*list));
}

Result<void> joinServer(Configuration& config, const ServersByRegion& grouped,
                        const std::string& region) {
  auto it = grouped.byRegion.find(region);
  // An unknown region ends here, as does the case where the list could not be had. The random
  // index below needs at least one candidate.
  if (it == grouped.byRegion.end() || it->second.empty())
    return Error("Error: internal error, could not match selection to server");
  const auto& candidates = it->second;
  const fv::Server server = candidates[static_cast<std::size_t>(
      vadrel::crypto::rand::Num(static_cast<std::int64_t>(candidates.size())))];
  fv::ServerJoinRequest request;
  request.ServerID = server.ID;
  auto joined = Await(fv::JoinServer(std::move(request)));
  if (!joined)
    return Error(Sprintf("Error: could not join selected server '%s' - %s", server.Hostname,
                         joined.error()));
  // Locked only after the join has been answered, so the mutex is not held during the network
  // call.
  std::lock_guard lock(configurationMutex());
  config.ServerKey = joined->ServerKey;
  config.ServerHost = joined->ServerHost;
  if (auto r = config.Save(); !r) return Error(Sprintf("Error: internal error - %s", r.error()));
  return platform::ok();
}

}  // namespace

// Numbers the regions from 1 as they first appear. Usable servers in eu, us, eu give the records 1
// eu and 2 us, with two servers under eu. A region whose servers are all inactive or full gets no
// record.
ServersByRegion groupServers(std::vector<fv::Server> servers) {
  ServersByRegion out;
  for (const auto& s : servers) {
    if (!usable(s)) continue;
    auto [it, fresh] = out.byRegion.try_emplace(s.Region);
    it->second.push_back(s);
    if (fresh) out.regions.emplace_back(static_cast<int>(out.regions.size()) + 1, s.Region);
  }
  // Moved only after the loop, which reads the list and copies servers from it. This list keeps
  // the unusable servers too.
  out.servers = std::move(servers);
  return out;
}

Result<void> setupNetworkServer(Configuration& config) {
  auto auth = Await(fv::AuthReplied(config.Key));
  // An error without a reply is passed on as it is; the next line can then rely on a reply being
  // there.
  if (auth.error && !auth.reply) return *auth.error;
  if (auth.error) return Error("auth: " + auth.reply->Error);

  const ServersByRegion grouped = getServersByRegion();
  TableRecords table;
  for (const auto& r : grouped.regions) table.Emplace<regionRecord>(r.Index, r.Region);
  std::cout << "Choose the region for the edge server to connect to:\n"
            << table.String() << "\nInput selection [#]: " << std::flush;
  const int count = static_cast<int>(grouped.regions.size());
  std::optional<int> choice;
  for (int tries = 0; tries < maxInputTries; ++tries) {
    auto line = platform::console::ReadLine();
    // A failed read counts as one of the five tries, whereas the path menu stops on it. With no
    // regions, `count` is 0 and no answer is accepted.
    choice = line ? parseSelection(*line) : std::nullopt;
    if (choice && *choice >= 1 && *choice <= count) break;
    std::cout << "\nInput selection [#]: " << std::flush;
  }
  if (!choice || *choice < 1 || *choice > count) return Error("Error: internal error");
  // Menu numbers start at 1 and the vector at 0, so answer 2 takes regions[1].
  return joinServer(config, grouped, grouped.regions[static_cast<std::size_t>(*choice - 1)].Region);
}

// The name must match a region of the list exactly. The key is not checked here; initWithJSON does
// that before the call.
Result<void> setupServerWithRegion(Configuration& config, const std::string& region) {
  return joinServer(config, getServersByRegion(), region);
}

}  // namespace quelt::commands
