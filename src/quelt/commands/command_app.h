// The parser's side of a Command: a CLI11 app that knows the Command it stands for.
#pragma once

#include <CLI/CLI.hpp>

#include "quelt/commands/command.h"

namespace quelt::commands {

class CommandApp : public CLI::App {
 public:
  CommandApp(Command& owner, std::string name, std::string description)
      : CLI::App(std::move(description), std::move(name)), owner_(owner) {}
  Command& owner() const { return owner_; }

 private:
  Command& owner_;
};

}  // namespace quelt::commands
