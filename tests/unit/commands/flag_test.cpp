/*
 * Binds one flag of each kind to a command, parses an argument list and checks the bound values
 * and the leftover words. The tests go through parse(), which normalizes the arguments, reverses
 * them for CLI11 and copies the result into a Parsed.
 */
#include "quelt/commands/flag.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

namespace quelt::commands {
namespace {

// Parses `args` (after the command's name) with one flag of each kind bound.
struct Parsed {
  // The initial values differ from the defaults passed when binding, for example 0 against 20 for
  // n, so a default that was never applied shows up.
  bool on = false;
  bool off = true;
  int n = 0;
  std::string text;
  std::vector<std::string> args;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  auto cmd = NewCommand("cmd [arg]", "short");
  BoolVar(*cmd, p.on, "on", true, "defaults to true");
  BoolVar(*cmd, p.off, "off", false, "defaults to false");
  IntVar(*cmd, p.n, "n", 20, "a number");
  StringVar(*cmd, p.text, "text", "tcp", "a text");
  // Runs before the reversal, so it sees the arguments in the order they were typed.
  NormalizeArgs(args);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments in reverse order
  cmd->App().parse(args);
  p.args = cmd->Args();
  return p;
}

// Leaving a flag out gives its default, and a bare flag means true. With "--off", "--off=false"
// the second wins and gives false.
TEST(BoolVar, TakesGoStyleValuesAndTheLastOccurrenceWins) {
  struct Case {
    std::vector<std::string> args;
    bool on, off;
  } cases[] = {
      {{}, true, false},
      {{"--on=false", "--off"}, false, true},
      {{"--on=0", "--off=1"}, false, true},
      {{"--on=F", "--off=T"}, false, true},
      {{"--on=FALSE", "--off=True"}, false, true},
      {{"--off", "--off=false"}, true, false},
      {{"--on=false", "--on"}, true, false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.on, c.on) << testing::PrintToString(c.args);
    EXPECT_EQ(p.off, c.off) << testing::PrintToString(c.args);
  }
}

TEST(BoolVar, RefusesLooseSpellingsAndNeverTakesTheNextWord) {
  for (std::string bad :
       {"--on=yes", "--on=no", "--on=on", "--on=2", "--on=", "--on=tRuE", "--on=\x1f<empty>\x1f"})
    EXPECT_THROW(parse({bad}), CLI::ParseError) << bad;
  // A boolean takes a value just through "=", so "false" here becomes a positional argument and
  // the flag stays true.
  auto p = parse({"--off", "false"});
  EXPECT_TRUE(p.off);
  EXPECT_EQ(p.args, std::vector<std::string>{"false"});
}

TEST(IntVar, TakesNegativeValuesAndRefusesJunk) {
  EXPECT_EQ(parse({}).n, 20);
  EXPECT_EQ(parse({"--n", "-1"}).n, -1);
  EXPECT_EQ(parse({"--n=-5"}).n, -5);
  EXPECT_EQ(parse({"--n", "3", "--n", "4"}).n, 4);
  // A word, a fraction and a number too large for a 32-bit int: none may be cut down to something
  // that fits.
  for (std::string bad : {"x", "1.5", "99999999999"})
    EXPECT_THROW(parse({"--n", bad}), CLI::ParseError) << bad;
  EXPECT_THROW(parse({"--n="}), CLI::ParseError);
}

// Giving an empty text differs from not giving the flag: "--text=" yields "" instead of "tcp" and
// does not swallow the word after it. A separate value may start with a dash, and after "--" the
// same spelling is a plain argument.
TEST(StringVar, KeepsItsDefaultUntilGiven) {
  EXPECT_EQ(parse({}).text, "tcp");
  EXPECT_EQ(parse({"--text", "udp"}).text, "udp");
  EXPECT_EQ(parse({"--text="}).text, "");
  EXPECT_EQ(parse({"--text=", "word"}).args, std::vector<std::string>{"word"});
  EXPECT_EQ(parse({"--text", ""}).text, "");
  EXPECT_EQ(parse({"--", "--text="}).args, std::vector<std::string>{"--text="});
  EXPECT_EQ(parse({"--text", "-x"}).text, "-x");
}

}  // namespace
}  // namespace quelt::commands
