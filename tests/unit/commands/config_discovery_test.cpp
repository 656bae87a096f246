/*
 * Builds small file trees in a temporary folder and checks which configuration file the search
 * picks, the text shown when it finds none, and where the home folder comes from. The search takes
 * the home folder and the default paths as arguments, so these tests need no real system paths;
 * the last one changes HOME for the whole process and puts it back.
 */
#include "quelt/commands/config_discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace quelt::commands {
namespace {

namespace fs = std::filesystem;

class ConfigDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // finished name is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "discovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders first, since an ofstream does not make them and would fail
  // silently.
  std::string file(const std::string& rel) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
    return p.string();
  }
  std::string folder(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }

  fs::path root_;
};

// The tree grows step by step, and the order matters. A folder named etc.json comes before
// data.json in the defaults but is passed over, and so is a folder at the home path.
TEST_F(ConfigDiscovery, HomeFirstThenDefaultsInOrderSkippingFolders) {
  auto home = root_ / "home";
  auto etc = root_ / "etc.json";
  auto data = root_ / "data.json";
  std::vector<std::string> defaults = {etc.string(), data.string()};

  EXPECT_EQ(findConfigPath(home, defaults), "");
  file("data.json");
  EXPECT_EQ(findConfigPath(home, defaults), data.string());
  folder("etc.json");
  EXPECT_EQ(findConfigPath(home, defaults), data.string());
  folder("home/.quelt/config.json");
  EXPECT_EQ(findConfigPath(home, defaults), data.string());
  // The empty folder has to go before file() can create a regular file under the same name.
  fs::remove(home / ".quelt" / "config.json");
  EXPECT_EQ(findConfigPath(home, defaults), data.string());
  auto homeConfig = file("home/.quelt/config.json");
  EXPECT_EQ(findConfigPath(home, defaults), homeConfig);
  // Without a home folder the search goes straight to the defaults, although the home file still
  // exists.
  EXPECT_EQ(findConfigPath(std::nullopt, defaults), data.string());
}

// Nothing found: every place searched is named, in the search's order, and what makes a file.
TEST_F(ConfigDiscovery, NothingFoundNamesWhereItLookedAndWhatMakesOne) {
  const std::string setUp =
      ")\nSet one up with 'quelt unmanaged configure --hostname <relay> --registration <token>' "
      "(a self-hosted relay) or 'quelt configure' (the service), or name one with --config <path>";
  EXPECT_EQ(noConfigFoundText(fs::path("/home/u"), {"/etc/quelt/config.json", "/data/config.json"}),
            "no configuration file found (looked for /home/u/.quelt/config.json, "
            "/etc/quelt/config.json and /data/config.json" +
                setUp);
  EXPECT_EQ(noConfigFoundText(std::nullopt, {"/etc/quelt/config.json"}),
            "no configuration file found (looked for /etc/quelt/config.json" + setUp);
}

TEST_F(ConfigDiscovery, HomeConfigPathUsesTheNativeSeparator) {
  EXPECT_EQ(homeConfigPath("/home/u").string(), "/home/u/.quelt/config.json");
}

TEST_F(ConfigDiscovery, HomeFolderComesFromTheEnvironmentFirst) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards that pointer
  // is just tested for null.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(homeFolder(), root_);
  ::setenv("HOME", "", 1);
  auto fallback = homeFolder();  // the account database's entry for this user
  // HOME is restored before the result is checked. If it was unset it is removed again, not left
  // empty.
  if (saved)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (fallback) {
    EXPECT_FALSE(fallback->empty());
  }
}

}  // namespace
}  // namespace quelt::commands
