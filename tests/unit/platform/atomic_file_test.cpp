#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support/file_util.h"
#include "support/temp_dir.h"

namespace quelt::platform {
namespace {

using quelt::testing::ModeOf;
using quelt::testing::Names;
using quelt::testing::ReadAll;
using quelt::testing::TempDir;
using quelt::testing::WriteAll;

TEST(WriteFileAtomic, ReplacesContentWithOwnerOnlyMode) {
  TempDir dir;
  auto path = dir / "config.json";
  WriteAll(path, "old content that is longer\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new\n"));
  EXPECT_EQ(ReadAll(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});
}

TEST(WriteFileAtomic, KeepsSymlinkAndReplacesItsTarget) {
  TempDir dir;
  WriteAll(dir / "real.json", "old");
  std::filesystem::create_symlink("real.json", dir / "link.json");
  ASSERT_TRUE(WriteFileAtomic(dir / "link.json", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(ReadAll(dir / "real.json"), "new");
}

TEST(WriteFileAtomic, FailuresAreClearAndLeaveNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto r = WriteFileAtomic(dir / "sub", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir / "sub").string() + ": is a directory");

  // The folder that refused the temporary file is named, not the file.
  auto missing = dir / "nope" / "config.json";
  r = WriteFileAtomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "create temporary file in " + (dir / "nope").string() + ": no such file or directory");

  WriteAll(dir / "file", "x");
  r = WriteFileAtomic(dir / "file" / "config.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"file", "sub"}));
}

// A save run by root on a user's file leaves the file the user's (and owner-only).
TEST(WriteFileAtomic, ReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  auto path = dir / "config.json";
  WriteAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(path), "new");

  // A new file belongs to whoever writes it.
  ASSERT_TRUE(WriteFileAtomic(dir / "new.json", "x"));
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A write that fails half-way (here: the file-size limit, as a full disk would) keeps the old
// file byte-for-byte and removes the temporary file.
TEST(WriteFileAtomic, FailedWriteKeepsOldFile) {
  TempDir dir;
  auto path = dir / "config.json";
  const std::string old = "{\"version\":\"old\"}\n";
  WriteAll(path, old);

  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WriteFileAtomic(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write " + path.string() + ": file too large");
  EXPECT_EQ(ReadAll(path), old);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"config.json"});
}

}  // namespace
}  // namespace quelt::platform
