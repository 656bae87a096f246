/*
 * Renames a tunnel through one of two ways, chosen by the Unmanaged field of the configuration.
 * The unmanaged way opens a session to the relay server, sends the name and hostname, and stores
 * the hostname locally once the relay has accepted it. The managed way sends only the name to the
 * service and leaves the local file alone. The configuration mutex is held for short reads and
 * writes, not across network calls.
 */
#include "quelt/commands/edit_cmd.h"

#include <iostream>
#include <mutex>

#include "ferrovane/client.h"
#include "platform/format.h"
#include "platform/process/exit.h"
#include "quelt/commands/await.h"
#include "quelt/commands/flags.h"
#include "quelt/configuration.h"
#include "quelt/tun_service.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

void line(const std::string& text) {
  std::cout << text << "\n" << std::flush;
}

void editUnmanaged() {
  auto session = Await(GetTunService());
  if (session.error) {
    // Prefers the message of the authentication reply when there is one, else shows the error's
    // own text.
    line("auth: " + (session.auth ? session.auth->Message : session.error->text()));
    Await(CloseTunService());
    return;
  }
  auto edited = Await(session.client->EditTunnel(tunnelName, editHostname));
  // The session was only opened for this call.
  Await(CloseTunService());
  // Looked at only after the session is closed, so success and failure share the one close call.
  if (!edited) {
    line("edit: " + edited.error().text());
    return;
  }
  bool saved = true;
  {
    std::lock_guard lock(configurationMutex());
    Configuration& config = configuration();
    config.Hostname = editHostname;
    if (auto r = config.Save(); !r) {
      std::cout << Sprintf("Error: saving changes - %s\n", r.error());
      saved = false;
    }
  }
  // Printed even when the local save failed, because the relay has already made the change. The
  // exit with status 1 comes last, after the lock is released.
  line("Tunnel name updated");
  if (!saved) platform::process::Exit(1);
}

void editManaged() {
  std::string key;
  {
    std::lock_guard lock(configurationMutex());
    // The key is copied so that the mutex is free while the service is asked.
    key = configuration().Key;
  }
  auto auth = Await(ferrovane::AuthReplied(key));
  if (auth.error) {
    line("auth: " + (auth.reply ? auth.reply->Error : auth.error->text()));
    return;
  }
  if (auto edited = Await(ferrovane::EditTunnel(ferrovane::EditTunRequest{tunnelName})); !edited) {
    line("edit: " + edited.error().text());
    return;
  }
  line("Tunnel name updated");
}

}  // namespace

void editTun(Command& cmd, const std::vector<std::string>&) {
  // Without a tunnel name nothing is sent.
  if (tunnelName.empty()) {
    cmd.PrintUsage();
    return;
  }
  bool unmanaged = false;
  {
    std::lock_guard lock(configurationMutex());
    unmanaged = configuration().Unmanaged;
  }
  if (unmanaged) {
    editUnmanaged();
  } else {
    editManaged();
  }
}

}  // namespace quelt::commands
