// Help layout of every command. CLI11's own layout has no place for argument hints ("map
// [local-port]") and cannot show a boolean flag's default, so this formatter adds both.
#pragma once

#include <CLI/CLI.hpp>

namespace quelt::commands {

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_positionals(const CLI::App* app) const override;
};

}  // namespace quelt::commands
