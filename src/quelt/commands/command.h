// One command of the tree: its use text (name plus argument hints), short help, handler,
// pre-hook and the persistent flags it hands down to its descendants. The parsing is CLI11's;
// its heavy header stays inside command.cpp, flag.cpp and help_formatter.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quelt::commands {

class Command;

// A handler gets the command that runs and its positional arguments.
using Handler = std::function<void(Command&, const std::vector<std::string>&)>;
using Hook = std::function<void(Command&)>;

class Command {
 public:
  Command(std::string use, std::string shortHelp);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // "inspect [port]": the name followed by the argument hints shown in the usage line.
  const std::string& Use() const { return use_; }
  std::string Name() const;
  std::string ArgHints() const;
  const std::string& Short() const { return short_; }
  // The names from the root down to this command, joined by blanks ("quelt tunnel http add").
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::shared_ptr<Command>>& Commands() const { return children_; }

  void SetRun(Handler run) { run_ = std::move(run); }
  void SetPreRun(Hook preRun) { preRun_ = std::move(preRun); }

  // Attaches `child` and hands it (and its whole subtree) this command's persistent flags.
  void AddCommand(std::shared_ptr<Command> child);
  // Persistent flags are bound on this command and on every descendant, now and when attached.
  void AddPersistentBool(const std::string& name, bool& var, bool def, const std::string& help,
                         bool hidden = false);
  void AddPersistentString(const std::string& name, std::string& var, const std::string& def,
                           const std::string& help, bool hidden = false);

  // Positional arguments left on the command line after parsing; only a command whose use text
  // names arguments takes any, elsewhere a word that names no sub-command is a parse error.
  const std::vector<std::string>& Args() const { return args_; }

  std::string Usage() const;
  void PrintUsage() const;

  // Runs the pre-hook and then the handler (the usage when the command has no handler).
  void Execute();

  // The parser's view of this command, for the flag bindings.
  CLI::App& App() const { return *app_; }

 private:
  struct Persistent {
    std::string name;
    bool* boolVar = nullptr;
    std::string* stringVar = nullptr;
    bool boolDefault = false;
    std::string stringDefault;
    std::string help;
    bool hidden = false;
  };
  void addPersistent(Persistent flag);
  void inherit(const std::vector<Persistent>& flags);
  void bindPersistent(const Persistent& flag, bool inherited);

  std::string use_;
  std::string short_;
  std::shared_ptr<CLI::App> app_;
  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  Handler run_;
  Hook preRun_;
  std::vector<std::string> args_;
  std::vector<Persistent> persistent_;
};

std::shared_ptr<Command> NewCommand(std::string use, std::string shortHelp);

// The handler of the group commands: print the command's usage.
void printUsage(Command& cmd, const std::vector<std::string>& args);

// Parses the command line against `root` and runs the one command it names. A parse error prints
// "Error: " with the parser's text and the usage of the command it was parsing, and ends the
// process with status 1; --help prints the help and ends with 0.
void Execute(Command& root, int argc, char** argv);

// The process's arguments as main() received them (set by Execute).
const std::vector<std::string>& ProgramArgs();

}  // namespace quelt::commands
