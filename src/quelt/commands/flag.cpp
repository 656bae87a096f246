#include "quelt/commands/flag.h"

#include <CLI/CLI.hpp>
#include <array>
#include <string_view>

namespace quelt::commands {
namespace {

// Stands for the empty value of "--name=" until a binding reads it.
constexpr std::string_view emptyValue = "\x1f<empty>\x1f";

// CLI11 also takes yes/no/on/off and any number for a flag; the command line of this program
// has always accepted only the strict boolean spellings, so the rest is refused.
CLI::Validator strictBool() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        static constexpr std::array<std::string_view, 12> accepted = {
            "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
        for (auto a : accepted)
          if (value == a) return {};
        if (value == emptyValue) value.clear();
        return "invalid boolean value \"" + value + "\"";
      },
      "", "strict boolean");
}

}  // namespace

CLI::Option* BoolVar(Command& cmd, bool& var, const std::string& name, bool def,
                     const std::string& help) {
  var = def;
  auto* opt = cmd.App()
                  .add_flag("--" + name, var, help)
                  ->check(strictBool())
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Only the help reads this: a bare flag yields "true" whatever it holds.
  if (def) opt->default_str("true");
  return opt;
}

CLI::Option* IntVar(Command& cmd, int& var, const std::string& name, int def,
                    const std::string& help) {
  var = def;
  auto* opt = cmd.App()
                  .add_option("--" + name, var, help)
                  ->check(CLI::Validator(
                      [](std::string& value) -> std::string {
                        return value == emptyValue ? "invalid number \"\"" : "";
                      },
                      "", "non-empty"))
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (def != 0) opt->default_str(std::to_string(def));
  return opt;
}

CLI::Option* StringVar(Command& cmd, std::string& var, const std::string& name,
                       const std::string& def, const std::string& help) {
  var = def;
  auto* opt =
      cmd.App()
          .add_option("--" + name, var, help)
          ->transform([](std::string value) { return value == emptyValue ? std::string() : value; })
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!def.empty()) opt->default_str("\"" + def + "\"");
  return opt;
}

void NormalizeArgs(std::vector<std::string>& args) {
  for (auto& arg : args) {
    if (arg == "--") break;
    if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1)
      arg += emptyValue;
  }
}

}  // namespace quelt::commands
