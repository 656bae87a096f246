/*
 * Checks a release record, downloads the file it names and takes the executable out of it.
 * UnpackBinary is the full path: it requires a size and digest on record, has Fetch validate the
 * record and download it, compares the bytes with the record, and only then unpacks them. Fetch
 * can also be used alone and returns the body without that comparison. Failures come back as
 * errors in the Result, and each step ends the coroutine at the first one.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "ferrovane/software.h"
#include "platform/archive.h"
#include "platform/ascii.h"
#include "platform/blocking.h"
#include "platform/format.h"
#include "platform/http/client.h"
#include "platform/identity.h"

namespace quelt::ferrovane {
namespace {

using platform::Sprintf;

bool oneOf(const std::string& v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits; either letter case passes, since verify
// lowers the text before comparing.
bool isHexDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return platform::AsciiHexValue(c) >= 0; });
}

// A release is only downloaded with its exact size and digest on record.
Result<void> requireDigest(const Software& release) {
  if (release.FileSize <= 0) return Error("release has no file size to verify the download by");
  // The cast to unsigned relies on the check above: a negative size would otherwise turn into a
  // huge number. The limit itself, 128 MiB or 134217728 bytes, is still accepted.
  if (static_cast<std::uint64_t>(release.FileSize) > MaxReleaseArchiveSize)
    return Error(Sprintf("release archive of %d bytes exceeds the limit of %d bytes",
                         release.FileSize, MaxReleaseArchiveSize));
  if (release.Hash.empty()) return Error("release has no hash to verify the download by");
  // Checked before the download, so a record that could never match costs no transfer.
  if (!isHexDigest(release.Hash)) return Error("release hash is not a SHA-256 hex digest");
  return platform::ok();
}

Result<void> verify(const Software& release, std::string_view data) {
  // The length is compared first because it is cheap and gives a clearer error than a digest
  // mismatch.
  if (static_cast<std::uint64_t>(release.FileSize) != data.size())
    return Error(
        Sprintf("release archive has %d bytes, expected %d", data.size(), release.FileSize));
  // ReleaseDigest writes lower-case digits, so the recorded hash is lowered to match.
  if (ReleaseDigest(data) != platform::AsciiLower(release.Hash))
    return Error("release archive does not match its hash");
  return platform::ok();
}

}  // namespace

std::string Software::GOARCH() const {
  if (Arch == "arm32") return "arm";
  if (Arch == "arm64") return "arm64";
  if (Arch == "x86-32") return "386";
  if (Arch == "x86-64") return "amd64";
  return "unknown";
}

// Tests the fields in a fixed order and reports only the first that fails. The comparisons are
// exact, so "Linux" is an invalid OS.
std::pair<bool, std::string> Software::Validate() const {
  if (!oneOf(OS, {"linux", "macos", "freebsd", "openbsd", "windows"})) return {false, "invalid OS"};
  if (!oneOf(Arch, {"arm32", "arm64", "x86-32", "x86-64"})) return {false, "invalid architecture"};
  if (!oneOf(Kind, {"RPM", "Debian", "Source", "Archive", "Installer"}))
    return {false, "invalid package kind"};
  if (Filename.empty()) return {false, "invalid filename"};
  if (Version.empty()) return {false, "invalid version"};
  if (URL.empty()) return {false, "invalid URL"};
  return {true, ""};
}

std::string ReleaseDigest(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits come first: byte 0x3F becomes "3" and then "f". The 32 digest bytes give
    // 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Takes the release by value, so the coroutine owns its copy across suspension, whatever the
// caller does with the original.
boost::asio::awaitable<Result<std::string>> Fetch(Software release) {
  if (auto [ok, reason] = release.Validate(); !ok) co_return Error(reason);
  if (!platform::AsciiLower(release.URL).starts_with("https://"))
    co_return Error("release download URL must use HTTPS");
  platform::http::ClientOptions options;
  // Bounds the body by the general limit, not by the record's FileSize, which only UnpackBinary
  // compares.
  options.maxBodySize = MaxReleaseArchiveSize;
  platform::http::Client client(options);
  platform::http::ClientRequest request;
  request.url = release.URL;
  auto reply = co_await client.Do(std::move(request));
  if (!reply) co_return reply.error();
  if (reply->status != 200)
    co_return Error(Sprintf("release download failed: %d %s", reply->status, reply->reason));
  co_return Result<std::string>(boost::system::in_place_value, std::move(reply->body));
}

boost::asio::awaitable<Result<ReleaseBinary>> UnpackBinary(Software release) {
  if (release.Kind != "Archive")
    co_return Error(Sprintf("invalid release format, kind must be '%s'", "Archive"));
  // Comes before Fetch, which by itself accepts a record without size or hash.
  if (auto ok = requireDigest(release); !ok) co_return ok.error();
  auto data = co_await Fetch(release);
  if (!data) co_return data.error();
  if (auto ok = verify(release, *data); !ok) co_return ok.error();
  // Every system but Windows takes the gzipped tarball; Validate has already limited OS to the
  // known names.
  const auto kind =
      release.OS == "windows" ? platform::ArchiveKind::Zip : platform::ArchiveKind::TarGz;
  // The unpacking lambda below holds this string and the archive bytes by reference; both live in
  // the coroutine frame, which stays in place while the blocking work is awaited.
  const std::string name(kind == platform::ArchiveKind::Zip ? "quelt.exe" : "quelt");
  const char* missing = kind == platform::ArchiveKind::Zip ? "could not find executable in zip"
                                                           : "could not executable in tarball";
  // Unpacking is blocking work: the management API calls this on a shard.
  auto file = co_await platform::RunBlocking(
      [&] { return platform::ExtractFile(*data, kind, name, MaxReleaseExecutableSize, missing); });
  if (!file) co_return file.error();
  co_return ReleaseBinary{name, std::move(*file)};
}

}  // namespace quelt::ferrovane
