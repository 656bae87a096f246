// Small file helpers for tests: whole-file read and write, permission bits, folder listing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quelt::testing {

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text can be read back on
  // return.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: 0100644 becomes 0644. A failed stat gives 0.
  return st.st_mode & 07777;
}

// Not recursive; the set makes comparison independent of directory order.
inline std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

}  // namespace quelt::testing
