#include "quelt/commands/command.h"

#include <iostream>

#include "platform/process/exit.h"
#include "quelt/commands/command_app.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/help_formatter.h"

namespace quelt::commands {
namespace {

std::vector<std::string>& programArgs() {
  static std::vector<std::string> args;
  return args;
}

std::string firstWord(const std::string& use) {
  return use.substr(0, use.find(' '));
}

const std::shared_ptr<HelpFormatter>& helpFormatter() {
  static auto formatter = std::make_shared<HelpFormatter>();
  return formatter;
}

// The command the parser had reached: the last of the chain of parsed sub-commands.
CLI::App* deepestParsed(CLI::App& root) {
  CLI::App* leaf = &root;
  for (auto subs = leaf->get_subcommands(); !subs.empty(); subs = leaf->get_subcommands())
    leaf = subs.front();
  return leaf;
}

// The parser's text, except that CLI11 lists unexpected words last first: they are named here in
// the order they were typed.
std::string parseErrorText(const CLI::ParseError& e, CLI::App& root) {
  if (!dynamic_cast<const CLI::ExtrasError*>(&e)) return e.what();
  std::vector<std::string> words;
  for (CLI::App* app = &root;;) {
    auto left = app->remaining(false);
    words.insert(words.end(), left.begin(), left.end());
    auto subs = app->get_subcommands();
    if (subs.empty()) break;
    app = subs.front();
  }
  if (words.empty()) return e.what();
  std::string text = words.size() > 1 ? "The following arguments were not expected:"
                                      : "The following argument was not expected:";
  for (const auto& w : words) text += " " + w;
  return text;
}

}  // namespace

Command::Command(std::string use, std::string shortHelp)
    : use_(std::move(use)),
      short_(std::move(shortHelp)),
      app_(std::make_shared<CommandApp>(*this, firstWord(use_), short_)) {
  app_->formatter(helpFormatter());
  // One command runs per process: once a command is named, a later word that names another
  // command is an argument of the first, never a second command.
  app_->require_subcommand(0, 1);
  // Only a command whose use text names arguments takes positional words; anywhere else a stray
  // word (say the "false" of "--redirect false") is a command-line mistake, not silently dropped.
  if (!ArgHints().empty()) app_->add_option("args", args_)->group("");
}

Command::~Command() = default;

std::string Command::Name() const {
  return firstWord(use_);
}

std::string Command::ArgHints() const {
  auto blank = use_.find(' ');
  return blank == std::string::npos ? std::string() : use_.substr(blank + 1);
}

std::string Command::CommandPath() const {
  std::string path = Name();
  for (const Command* p = parent_; p; p = p->parent_) path = p->Name() + " " + path;
  return path;
}

void Command::AddCommand(std::shared_ptr<Command> child) {
  child->parent_ = this;
  child->inherit(persistent_);
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
}

void Command::AddPersistentBool(const std::string& name, bool& var, bool def,
                                const std::string& help, bool hidden) {
  addPersistent({name, &var, nullptr, def, {}, help, hidden});
}

void Command::AddPersistentString(const std::string& name, std::string& var, const std::string& def,
                                  const std::string& help, bool hidden) {
  addPersistent({name, nullptr, &var, false, def, help, hidden});
}

void Command::addPersistent(Persistent flag) {
  bindPersistent(flag, false);
  persistent_.push_back(flag);
  for (auto& child : children_) child->inherit({flag});
}

void Command::bindPersistent(const Persistent& flag, bool inherited) {
  CLI::Option* opt =
      flag.boolVar ? BoolVar(*this, *flag.boolVar, flag.name, flag.boolDefault, flag.help)
                   : StringVar(*this, *flag.stringVar, flag.name, flag.stringDefault, flag.help);
  if (flag.hidden)
    opt->group("");
  else if (inherited)
    opt->group("Global Options");
}

void Command::inherit(const std::vector<Persistent>& flags) {
  for (const auto& flag : flags) {
    if (app_->get_option_no_throw("--" + flag.name)) continue;
    bindPersistent(flag, true);
    persistent_.push_back(flag);
  }
  for (auto& child : children_) child->inherit(flags);
}

std::string Command::Usage() const {
  return app_->help();
}

void Command::PrintUsage() const {
  std::cout << Usage() << std::flush;
}

void Command::Execute() {
  if (preRun_) preRun_(*this);
  if (run_)
    run_(*this, args_);
  else
    PrintUsage();
}

std::shared_ptr<Command> NewCommand(std::string use, std::string shortHelp) {
  return std::make_shared<Command>(std::move(use), std::move(shortHelp));
}

void printUsage(Command& cmd, const std::vector<std::string>&) {
  cmd.PrintUsage();
}

void Execute(Command& root, int argc, char** argv) {
  programArgs().assign(argv, argv + argc);
  std::vector<std::string> args(programArgs().begin() + (argc > 0 ? 1 : 0), programArgs().end());
  NormalizeArgs(args);
  std::reverse(args.begin(), args.end());  // CLI11 consumes the words from the back
  CLI::App& app = root.App();
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help
      app.exit(e, std::cout, std::cerr);
      platform::process::Exit(0);
    }
    std::cerr << "Error: " << parseErrorText(e, app) << "\n"
              << deepestParsed(app)->help() << std::flush;
    platform::process::Exit(1);
  }
  static_cast<CommandApp*>(deepestParsed(app))->owner().Execute();
}

const std::vector<std::string>& ProgramArgs() {
  return programArgs();
}

}  // namespace quelt::commands
