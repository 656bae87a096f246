/*
 * Builds the help text of a command from its option and subcommand data, overriding single pieces
 * of CLI11's layout. The usage line takes its path and argument hints from the Command behind the
 * CLI11 app, while option lines show a type and a default only where there is one to show. The
 * formatter keeps no state of its own.
 */
#include "quelt/commands/help_formatter.h"

#include <sstream>

#include "quelt/commands/command_app.h"

namespace quelt::commands {

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::ostringstream out;
  out << get_label("Usage") << ": ";
  // An app that is not a CommandApp has no owner to ask, so the name passed in is used instead.
  if (auto* cmdApp = dynamic_cast<const CommandApp*>(app)) {
    const Command& cmd = cmdApp->owner();
    out << cmd.CommandPath();
    if (auto hints = cmd.ArgHints(); !hints.empty()) out << ' ' << hints;
  } else {
    out << name;
  }
  if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
    out << " [" << get_label("OPTIONS") << "]";
  // Subcommands without a name do not count, since a user could not type them.
  if (!app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty())
    out << " [" << get_label("SUBCOMMAND") << "]";
  out << '\n';
  return out.str();
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  if (opt->get_type_size() == 0 || opt->get_type_name().empty()) return {};
  return " " + get_label(opt->get_type_name());
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string desc = opt->get_description();
  // The default text comes from the flag bindings: 80 gives " (default 80)", while an integer
  // default of 0 or an empty string sets no text and adds nothing.
  if (auto def = opt->get_default_str(); !def.empty()) desc += " (default " + def + ")";
  return desc;
}

// The only positional of a command is the hidden list of its arguments; the usage line names them.
std::string HelpFormatter::make_positionals(const CLI::App*) const {
  return {};
}

}  // namespace quelt::commands
