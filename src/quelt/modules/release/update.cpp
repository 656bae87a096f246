/*
 * Fetches the newest client release and returns a record of it once its executable has been stored
 * and has run. Update reads the settings, gets the list from one of two sources, compares
 * versions, picks the archive for this platform, unpacks and stores it, then starts it with
 * "version". The first step to fail ends the run with its error, so a caller holding a
 * ClientUpdate knows the trial run succeeded. Nothing here switches to the new executable.
 */
#include "quelt/modules/release/update.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "ferrovane/client.h"
#include "ferrovane/software.h"
#include "platform/atomic_file.h"
#include "platform/blocking.h"
#include "platform/format.h"
#include "platform/identity.h"
#include "platform/process/child.h"
#include "platform/trusted_path.h"
#include "quelt/modules/release/version.h"
#include "quelt/modules/trace/trace.h"
#include "quelt/tun_service.h"

namespace quelt::release {
namespace {

namespace fs = std::filesystem;
using platform::Sprintf;
using Releases = std::vector<ferrovane::Software>;

struct Settings {
  bool unmanaged = false;
  std::string dir;
};

// Copies the two values so the configuration lock is released before Update first suspends; held
// across a co_await it would block other users for the length of a download.
Settings settings() {
  std::lock_guard lock(configurationMutex());
  const auto& cfg = configuration();
  return {cfg.Unmanaged, cfg.DirPath.empty() ? std::string(".") : cfg.DirPath};
}

boost::asio::awaitable<Result<Releases>> releaseList(bool unmanaged) {
  if (!unmanaged) co_return co_await ferrovane::ClientReleases();
  auto session = co_await GetTunService();
  if (session.error) co_return *session.error;
  auto list = co_await session.client->ClientReleases();
  if (list && !list->empty())
    trace::Debugf("debug: received %d different archives for latest - %s\n", list->size(),
                  list->front().Version);
  co_return list;
}

// The result points into `list` and is valid only as long as that is; the first match wins, null
// means none.
const ferrovane::Software* matchingRelease(const Releases& list) {
  for (const auto& r : list)
    if (r.Kind == "Archive" && r.OS == platform::OS && r.GOARCH() == platform::Arch) return &r;
  return nullptr;
}

// Writes the executable as updates/<version>/<name> (0755 folders, 0755 file, replaced as a
// whole) and returns its absolute path. The folders are made here, and a folder or a link that
// someone else put in their place is refused: what lands in the store is run later.
Result<std::string> store(const std::string& dir, const std::string& version,
                          const ferrovane::ReleaseBinary& binary) {
  constexpr unsigned dirMode = 0755;
  const fs::path updates = fs::path(dir) / "updates";
  const fs::path folder = updates / version;
  // The base folder is checked before anything is made in it, and updates comes before the version
  // folder, its child.
  if (auto r = platform::CheckOnlyOwnerCanChange(dir); !r) return r.error();
  for (const auto& f : {updates, folder})
    if (auto r = platform::MakeOwnFolder(f, dirMode); !r) return r.error();
  std::error_code ec;
  // Made absolute so the path still works from another working directory. With "." in /srv/q,
  // version 2.1.0 and name app, it becomes /srv/q/./updates/2.1.0/app, and normalising drops the
  // dot.
  fs::path path = fs::absolute(folder / binary.Name, ec);
  if (ec) return Error(ec);
  path = path.lexically_normal();
  if (auto r = platform::WriteFileAtomic(path, binary.Data, 0755); !r) return r.error();
  return Result<std::string>(boost::system::in_place_value, path.string());
}

// Failing to start and ending without success are both errors, so a file that does not run on this
// machine is caught here.
Result<void> checkRun(const std::string& path) {
  auto run = platform::process::RunQuiet(path, {"version"}, CheckRunLimit);
  if (!run) return run.error();
  if (!run->Success()) return Error(run->Text());
  return platform::ok();
}

}  // namespace

boost::asio::awaitable<Result<ClientUpdate>> Update(bool force, bool enable, std::string version) {
  const Settings s = settings();
  auto list = co_await releaseList(s.unmanaged);
  if (!list) co_return list.error();
  if (list->empty())
    co_return Error("no client software releases information returned from server");
  const std::string latest = list->front().Version;
  // Holds even with `force`, which lifts only the comparison with the caller's version below.
  if (!IsLatestNewer(MinimumVersion, latest))
    co_return Error(Sprintf(
        "latest client release on server does not meet minimum version requirement; it must be "
        "newer than %s",
        MinimumVersion));
  if (!force && !IsLatestNewer(version, latest))
    co_return Error(Sprintf("latest release %s is not newer", latest));

  const ferrovane::Software* chosen = matchingRelease(*list);
  if (!chosen) co_return Error("Warning: could not find a matching release to consider");
  const ferrovane::Software release = *chosen;
  // The version becomes a folder name in store, so its text is checked before any path is built
  // from it.
  if (!ValidVersionText(release.Version))
    co_return Error(Sprintf("invalid release version %q", release.Version));

  auto binary = co_await ferrovane::UnpackBinary(release);
  if (!binary) co_return binary.error();

  // File work runs on the blocking pool to keep the event loop free. Capturing by reference works
  // because this coroutine stays suspended, its locals alive, until the task is done.
  auto path =
      co_await platform::RunBlocking([&] { return store(s.dir, release.Version, *binary); });
  if (!path) co_return path.error();

  ClientUpdate result;
  result.Enable = enable;
  result.Version = release.Version;
  result.Path = *path;
  result.LastUpdate = vadrel::encoding::json::Time::Now();

  auto checked = co_await platform::RunBlocking([&] { return checkRun(*path); });
  if (!checked) co_return checked.error();
  co_return result;
}

}  // namespace quelt::release
