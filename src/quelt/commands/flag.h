// Binding of the process-wide flag values to a command. Each binding sets the variable to its
// default at once, so commands that share a variable must give it the same default.
#pragma once

#include <string>
#include <vector>

#include "quelt/commands/command.h"

namespace CLI {
class Option;
}

namespace quelt::commands {

// A boolean flag in the Go manner: bare "--name" means true, "--name=false" (or 0, f, F, FALSE,
// False; 1, t, T, TRUE, True for true) sets the value; a separate word is never its value.
CLI::Option* BoolVar(Command& cmd, bool& var, const std::string& name, bool def,
                     const std::string& help);
CLI::Option* IntVar(Command& cmd, int& var, const std::string& name, int def,
                    const std::string& help);
CLI::Option* StringVar(Command& cmd, std::string& var, const std::string& name,
                       const std::string& def, const std::string& help);

// CLI11 reads "--name=" as "--name" and then takes the next word as the value; the command line
// here means an empty value by it. Marks such words so the bindings above see an empty value
// (a text flag takes it, a number or boolean flag refuses it). Words after "--" stay unchanged.
void NormalizeArgs(std::vector<std::string>& args);

}  // namespace quelt::commands
