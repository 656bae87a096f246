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

namespace {

// Numbers are decimal: the parser would read "0443" as octal and "0x1bb" as hex, so leading
// zeros go (the sign stays) and what is left of a prefix fails as not a number.
void decimalOnly(std::string& value) {
  const std::size_t sign = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
  std::size_t digits = sign;
  while (digits + 1 < value.size() && value[digits] == '0') ++digits;
  value.erase(sign, digits - sign);
}

}  // namespace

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
                  ->transform([](std::string value) {
                    decimalOnly(value);
                    return value;
                  })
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
