/*
 * Walks an archive entry by entry with libarchive and returns the contents of the first acceptable
 * match as a string, writing nothing to disk. The size limit is applied twice, to the size an
 * entry declares and to the bytes that really come out.
 */
#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace quelt::platform {
namespace {

struct ReaderFree {
  // Freeing a reader also closes it, so every early return below releases it.
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string errorText(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

std::string_view ArchiveBaseName(std::string_view path) {
  // Both separators count on every platform: "bin\tool.exe" gives "tool.exe", and a folder's
  // "bin/" gives an empty name.
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> ExtractFile(std::string_view data, ArchiveKind kind, std::string_view baseName,
                                std::size_t maxSize, const std::string& notFound) {
  Reader reader(archive_read_new());
  if (!reader) return Error("archive: out of memory");
  archive* a = reader.get();
  if (kind == ArchiveKind::Zip) {
    // Only the formats enabled here are recognised, so data of another kind is not read as an
    // archive.
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK)
    return Error((kind == ArchiveKind::Zip ? "zip: " : "gzip: ") +
                 errorText(a, "not a valid archive"));

  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return Error(notFound);
    // After a warning the entry is still usable. Any other failure ends the search, with the
    // reader's message for ZIP and with `notFound` for tar.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (kind == ArchiveKind::Zip) return Error("zip: " + errorText(a, "bad entry"));
      return Error(notFound);
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || ArchiveBaseName(name) != baseName) continue;
    // A tar hard link can look like a regular file, so it is tested separately. Skipping lets a
    // later entry of the same name still match.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    // Refuses early, before unpacking, when the declared size is already too large; an entry may
    // declare none.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > maxSize)
      return Error("executable in archive exceeds " + std::to_string(maxSize) + " bytes");

    std::string out;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return Error("archive: " + errorText(a, "read failed"));
      // Tested before appending, so `out` never grows past `maxSize` whatever the header declared;
      // exactly `maxSize` bytes are accepted.
      if (out.size() + static_cast<std::size_t>(n) > maxSize)
        return Error("executable in archive exceeds " + std::to_string(maxSize) + " bytes");
      out.append(buf, static_cast<std::size_t>(n));
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
  }
}

}  // namespace quelt::platform
