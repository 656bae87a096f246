#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace quelt::platform {
namespace {

struct Entry {
  std::string path;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link{};  // target of a symbolic link
};

// An archive of `entries` made in memory by the same library's writer.
std::string makeArchive(ArchiveKind kind, const std::vector<Entry>& entries) {
  std::vector<char> buf(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

constexpr std::size_t kMax = 1 << 16;

TEST(ExtractFile, TakesTheFirstRegularFileOfThatBaseNameInEitherFormat) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"top level", {{"README", "r"}, {"quelt", "exe"}}, "exe"},
      {"in a sub-folder", {{"quelt-v1/", "", AE_IFDIR}, {"quelt-v1/quelt", "sub"}}, "sub"},
      {"path climbing out", {{"../../../tmp/quelt", "up"}}, "up"},
      {"backslash path", {{"win\\dir\\quelt", "bs"}}, "bs"},
      {"link first", {{"quelt", "", AE_IFLNK, "/etc/passwd"}, {"bin/quelt", "real"}}, "real"},
      {"folder first", {{"quelt/", "", AE_IFDIR}, {"x/quelt", "file"}}, "file"},
      {"first of two", {{"a/quelt", "one"}, {"b/quelt", "two"}}, "one"},
      {"empty file", {{"quelt", ""}}, ""},
  };
  for (auto kind : {ArchiveKind::TarGz, ArchiveKind::Zip})
    for (const auto& c : cases) {
      auto got = ExtractFile(makeArchive(kind, c.entries), kind, "quelt", kMax, "missing");
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(ExtractFile, MissingOversizedAndCorruptArchivesFail) {
  for (auto kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
    auto none = ExtractFile(makeArchive(kind, {{"quelt.txt", "x"}, {"quelt", "", AE_IFLNK, "x"}}),
                            kind, "quelt", kMax, "not in archive");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "not in archive");

    auto big = ExtractFile(makeArchive(kind, {{"quelt", std::string(kMax + 1, 'x')}}), kind,
                           "quelt", kMax, "missing");
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().text().find("exceeds"), std::string::npos) << big.error().text();

    auto junk = ExtractFile("this is not an archive at all", kind, "quelt", kMax, "missing");
    EXPECT_FALSE(junk);
  }
  // Cut short: the entry's data ends early.
  std::string tgz = makeArchive(ArchiveKind::TarGz, {{"quelt", std::string(40000, 'q')}});
  EXPECT_FALSE(ExtractFile(tgz.substr(0, tgz.size() / 2), ArchiveKind::TarGz, "quelt", kMax, "m"));
  auto gz = ExtractFile("\x1f\x8b not gzip", ArchiveKind::TarGz, "quelt", kMax, "m");
  ASSERT_FALSE(gz);
}

}  // namespace
}  // namespace quelt::platform
