#include "quelt/commands/prerun.h"

#include "quelt/commands/flags.h"

namespace quelt::commands {

Handler initCommands(Handler f, bool connect) {
  return [f = std::move(f), connect](Command& cmd, const std::vector<std::string>& args) {
    (void)connect;
    f(cmd, args);
  };
}

void autoConfHook(Command&) {
  autoConf = true;
  useLogin = true;
}

}  // namespace quelt::commands
