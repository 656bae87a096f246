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

// A link planted at the path is neither written through nor replaced, whether or not its target
// exists.
TEST(WriteFileAtomic, RefusesASymlinkAtThePath) {
  TempDir dir;
  WriteAll(dir / "real.json", "old");
  std::filesystem::create_symlink("real.json", dir / "link.json");
  std::filesystem::create_symlink("missing.json", dir / "dangling.json");
  for (const char* name : {"link.json", "dangling.json"}) {
    auto r = WriteFileAtomic(dir / name, "new");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / name));
  }
  EXPECT_EQ(ReadAll(dir / "real.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.json"));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"dangling.json", "link.json", "real.json"}));
}

// Only the temporaries of the named file go, and only regular files.
TEST(WriteFileAtomic, StaleTemporariesOfTheFileAreRemoved) {
  TempDir dir;
  WriteAll(dir / ".config.json.tmp-a1B2c3", "old copy");
  WriteAll(dir / ".config.json.tmp-toolong1", "not ours");
  WriteAll(dir / ".policy.json.tmp-a1B2c3", "other file");
  std::filesystem::create_directory(dir / ".config.json.tmp-dirdir");
  RemoveStaleTemporaries(dir / "config.json");
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{".config.json.tmp-dirdir", ".config.json.tmp-toolong1",
                                   ".policy.json.tmp-a1B2c3"}));
}

TEST(WriteFileAtomic, FailuresAreClearAndLeaveNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto r = WriteFileAtomic(dir / "sub", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + (dir / "sub").string() + ": is a directory");

  // The file asked for is named, never the temporary one, and a missing folder as such.
  auto missing = dir / "nope" / "config.json";
  r = WriteFileAtomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "create " + missing.string() + ": folder " + (dir / "nope").string() +
                                  " does not exist");
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::no_such_file_or_directory));

  WriteAll(dir / "file", "x");
  r = WriteFileAtomic(dir / "file" / "config.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"file", "sub"}));
}

// A replaced file of our own keeps its group (and becomes owner-only).
TEST(WriteFileAtomic, ReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
  TempDir dir;
  auto path = dir / "config.json";
  WriteAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 0, 65533), 0);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(path), "new");

  // A new file belongs to whoever writes it.
  ASSERT_TRUE(WriteFileAtomic(dir / "new.json", "x"));
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A file of some other user is not handed back to them: they could have planted it to read what
// root writes.
TEST(WriteFileAtomic, FileOfAnotherUserBecomesOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  auto path = dir / "key.pem";
  WriteAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "secret"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Root saving in a user's own folder leaves the file the user's; a file of a user in a folder
// that user does not own is taken over. As root, the users are uids 12345 and 23456.
TEST(WriteFileAtomic, ReplacedFileKeepsItsOwnerWhereTheOwnerOwnsTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  struct Case {
    const char* what;
    uid_t folder, file, want;
  };
  const Case cases[] = {
      {"a user's own folder", 12345, 12345, 12345},
      {"another user's file in a user's folder", 12345, 23456, 0},
      {"root's file in a user's folder", 12345, 0, 0},
      {"a user's file in root's folder", 0, 12345, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "config.json";
    WriteAll(path, "old");
    ASSERT_EQ(::chown(dir.path().c_str(), c.folder, c.folder), 0);
    ASSERT_EQ(::chown(path.c_str(), c.file, c.file), 0);
    ASSERT_TRUE(WriteFileAtomic(path, "new")) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want) << c.what;
    EXPECT_EQ(st.st_gid, c.want) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(ReadAll(path), "new") << c.what;
  }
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
