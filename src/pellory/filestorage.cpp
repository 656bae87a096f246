/*
 * Keeps each key as a file below one root folder and offers locks between processes as files in
 * its "locks" folder. Filename turns a key into a path, and the file work then runs through
 * RunBlocking so that the coroutine's thread is not held up. Lock creates its file exclusively and
 * starts a background refresher that keeps restamping it; a waiter judges by that stamp whether
 * the holder is still alive. Unlock ends the refresher first and then removes the file. The
 * refreshers sit in one table for the whole process, guarded by refreshersMu.
 */
#include "pellory/filestorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "pellory/keys.h"
#include "pellory/lock_meta.h"
#include "pellory/log.h"
#include "platform/atomic_file.h"
#include "platform/blocking.h"
#include "platform/path_error.h"

namespace quelt::pellory {

namespace fs = std::filesystem;
using platform::PathError;
using platform::RunBlocking;
using platform::Sprintf;

namespace {

// Closes a file descriptor on every way out.
struct Fd {
  // A negative value means nothing to close, so the result of a failed open can be wrapped before
  // it is checked.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> writeAll(int fd, std::string_view data, const fs::path& name) {
  // A write may take only part of the data, so the rest is offered again until none is left. An
  // interrupted call is repeated. A call that writes nothing sets no errno, so it is reported as
  // EIO instead of looping forever.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError("write", name, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::ok();
}

Result<std::string> readFile(const fs::path& name, std::size_t limit = SIZE_MAX) {
  Fd f(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return PathError("open", name, errno);
  std::string out;
  char buf[16384];
  // Each read asks for no more than what the limit leaves: with a limit of 20000 a long file gives
  // 16384 bytes and then 3616. The default limit reads to the end of the file.
  while (out.size() < limit) {
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", name, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

WallTime mtimeOf(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Creates `name` exclusively (failing when it exists); with `meta` the lock information is
// written into it. A file whose write failed is removed again, so a full disk leaves no empty
// lock behind.
Result<void> atomicallyCreateFile(const fs::path& name, const std::string* meta) {
  if (auto r = mkdirAll(name.parent_path()); !r) return r;
  // O_EXCL makes the test for existence and the creation one step, so of several contenders
  // exactly one succeeds. The others get EEXIST, which Lock and removeLockFile look for.
  Fd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.fd < 0) return PathError("open", name, errno);
  if (meta) {
    if (auto r = writeAll(f.fd, *meta, name); !r) {
      ::unlink(name.c_str());
      return r;
    }
  }
  return platform::ok();
}

// Refreshers of the lock files this process created, by lock file; Unlock ends them at once.
std::mutex refreshersMu;
// The table may only be touched while refreshersMu is held.
std::map<std::string, Context>& refreshers() {
  static std::map<std::string, Context> table;
  return table;
}

void stopRefresher(const fs::path& lockFile) {
  Context ctx;
  {
    std::lock_guard lock(refreshersMu);
    auto it = refreshers().find(lockFile.string());
    if (it == refreshers().end()) return;
    // The context is copied out and cancelled after the mutex is released, because Cancel runs its
    // callbacks in this thread and must not do so with the table locked.
    ctx = it->second;
    refreshers().erase(it);
  }
  ctx.Cancel();
}

// One refresh: re-read the lock information and write it back with "updated" set to now.
// False with a quiet end when the file is gone (the lock was released).
Result<bool> refreshLockFile(const fs::path& name, WallTime now) {
  // Opened without O_CREAT, so a refresh that comes after the release cannot bring the lock file
  // back.
  Fd f(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    return PathError("open", name, errno);
  }
  char buf[2048];
  ssize_t n;
  do {
    n = ::read(f.fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PathError("read", name, errno);
  auto meta = decodeLockMeta(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!meta) return meta.error();
  meta->Updated = now;
  // The old text is cut off first so that a shorter new one leaves no tail, and the position goes
  // back to 0 because the read moved it; writing from there on would leave a gap at the front.
  // Someone reading between the cut and the write finds an empty file, which lookAtLock treats as
  // held since its last modification.
  if (::ftruncate(f.fd, 0) != 0) return PathError("truncate", name, errno);
  if (::lseek(f.fd, 0, SEEK_SET) != 0) return PathError("seek", name, errno);
  if (auto r = writeAll(f.fd, encodeLockMeta(*meta), name); !r) return r.error();
  return true;
}

asio::awaitable<void> keepLockFresh(fs::path name, ClockPtr clock, Duration interval, Context ctx) {
  for (;;) {
    // A false result means the context ended. Whoever cancelled it has already removed or replaced
    // the table entry, so nothing is left to tidy up here.
    if (!co_await clock->Sleep(interval, ctx)) co_return;
    auto r = co_await RunBlocking([&] { return refreshLockFile(name, clock->Now()); });
    if (!r) {
      Logf("[ERROR] Keeping lock file fresh: %v - terminating lock maintenance (lockfile: %s)",
           r.error(), name);
      break;
    }
    // The lock file is gone, so there is nothing left to refresh.
    if (!*r) break;
  }
  std::lock_guard lock(refreshersMu);
  auto it = refreshers().find(name.string());
  // By now the slot may belong to a newer refresher of the same lock file. Only an entry with this
  // refresher's own scope is erased, or the newer one could no longer be stopped.
  if (it != refreshers().end() && it->second.SameScope(ctx)) refreshers().erase(it);
}

void startRefresher(const asio::any_io_executor& ex, const fs::path& name, ClockPtr clock,
                    Duration interval) {
  Context ctx = Context::WithCancel();
  Context previous;
  {
    std::lock_guard lock(refreshersMu);
    // On first use the slot holds a default context, whose Cancel does nothing. Otherwise an older
    // refresher for this file is replaced here and ended below, so that two never stamp the same
    // file.
    auto& slot = refreshers()[name.string()];
    previous = slot;
    slot = ctx;
  }
  previous.Cancel();
  asio::co_spawn(ex, keepLockFresh(name, std::move(clock), interval, ctx),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     Logf("[ERROR] Keeping lock file fresh: %s", ex.what());
                   }
                 });
}

// Removes a lock file unless another party is removing it already (its marker exists).
Result<void> removeLockFile(const fs::path& name) {
  // The marker for "x.lock" is "x.lock.unlock". It is created exclusively, so only one party at a
  // time gets to remove the lock file.
  fs::path marker = name;
  marker += ".unlock";
  if (auto r = atomicallyCreateFile(marker, nullptr); !r) {
    // An existing marker means the removal is left to its creator, so success here does not prove
    // that the lock file is gone yet.
    if (r.error().is(std::error_code(EEXIST, std::generic_category()))) return platform::ok();
    return r;
  }
  Result<void> result = platform::ok();
  // A failed removal is remembered instead of returned at once, because the marker has to go in
  // either case.
  if (::unlink(name.c_str()) != 0) result = PathError("remove", name, errno);
  ::unlink(marker.c_str());
  return result;
}

// What a waiter learned about a lock file: decoded says whether the times in meta can be used or
// only the file's modification time.
struct LockLook {
  enum class Kind { Gone, Held } kind = Kind::Held;
  LockMeta meta;
  bool decoded = false;
  WallTime modified;
};

// Reads the lock file that someone else holds. A file that does not decode (empty, truncated,
// foreign) counts as held since its last modification, so a crashed writer never blocks the
// lock for good.
Result<LockLook> lookAtLock(const fs::path& name) {
  LockLook look;
  Fd f(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    // The holder let go between the failed creation and this open. That is no error: Lock tries
    // again at once.
    if (errno == ENOENT) {
      look.kind = LockLook::Kind::Gone;
      return look;
    }
    return Error::context("accessing lock file", PathError("open", name, errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) == 0) look.modified = mtimeOf(st);
  char buf[2048];
  ssize_t n;
  do {
    n = ::read(f.fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    if (auto meta = decodeLockMeta(std::string_view(buf, static_cast<std::size_t>(n)))) {
      look.meta = *meta;
      look.decoded = true;
    }
  }
  return look;
}

std::string timeText(WallTime t) {
  return t == WallTime() ? std::string("0001-01-01T00:00:00Z") : FormatLockTime(t);
}

}  // namespace

Result<void> mkdirAll(const fs::path& dir) {
  if (dir.empty()) return platform::ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return platform::ok();
    // A path that exists but is no folder is reported as ENOTDIR here, before mkdir is tried.
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Parents are made first. The recursion ends at a folder that exists or at a path without a
  // further parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = mkdirAll(dir.parent_path()); !r) return r;
  }
  // Another process may create the same folder after the stat above, so EEXIST is accepted. New
  // folders are open to their owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return platform::ok();
}

// A variable that is set but empty counts as unset. With HOME=/home/u the result is
// /home/u/.local/share/pellory; with XDG_DATA_HOME=/d it is /d/pellory, whatever HOME says.
// Without any of them the path starts from the current folder.
fs::path dataDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string home = env("HOME");
  if (home.empty() && !env("HOMEDRIVE").empty() && !env("HOMEPATH").empty())
    home = env("HOMEDRIVE") + env("HOMEPATH");
  if (home.empty()) home = env("USERPROFILE");
  if (home.empty()) home = ".";
  std::string base = env("XDG_DATA_HOME");
  fs::path root = !base.empty() ? fs::path(base) : fs::path(home) / ".local" / "share";
  return root / "pellory";
}

FileStorage::FileStorage(fs::path path, ClockPtr clock, LockTiming timing)
    : Path(std::move(path)), clock_(std::move(clock)), timing_(timing) {}

Result<fs::path> FileStorage::Filename(std::string_view key) const {
  // Keys are built from sanitised parts; this guard keeps any other key inside the store too.
  fs::path out = Path;
  std::size_t i = 0;
  // The key is cut at each "/" and joined part by part, so a leading slash cannot make the path
  // absolute. Empty and "." parts are dropped: "a//b/./c" becomes a/b/c below the root, and an
  // empty key is the root itself. After the last part i becomes size + 1, which ends the loop.
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    std::string_view seg = key.substr(i, j - i);
    if (seg == "..") return Error(Sprintf("storage key %q leads out of the store", key));
    if (!seg.empty() && seg != ".") out /= fs::path(seg);
    i = j + 1;
  }
  return Result<fs::path>(boost::system::in_place_value, std::move(out));
}

// The 12 characters held back are the 5 of ".lock" and the 7 of ".unlock", so that the marker's
// name also stays within the limit.
fs::path FileStorage::lockFilename(std::string_view key) const {
  // Room for ".lock.unlock", the marker of a removal.
  return Path / "locks" / (FitKeyPart(Safe(key), kMaxFileName - 12) + ".lock");
}

asio::awaitable<Result<void>> FileStorage::Store(std::string key, std::string value) {
  auto name = Filename(key);
  if (!name) co_return name.error();
  // The lambda may refer to name and value because this coroutine stays suspended, with its frame
  // alive, until the blocking work is done.
  co_return co_await RunBlocking([&]() -> Result<void> {
    if (auto r = mkdirAll(name->parent_path()); !r) return r;
    return platform::WriteFileAtomic(*name, value, 0600);
  });
}

asio::awaitable<Result<std::string>> FileStorage::Load(std::string key) {
  auto name = Filename(key);
  if (!name) co_return name.error();
  co_return co_await RunBlocking([&] { return readFile(*name); });
}

asio::awaitable<Result<void>> FileStorage::Delete(std::string key) {
  auto name = Filename(key);
  if (!name) co_return name.error();
  co_return co_await RunBlocking([&]() -> Result<void> {
    // This removes a file or an empty folder; a folder that still has entries fails with an error.
    if (::remove(name->c_str()) != 0) return PathError("remove", *name, errno);
    return platform::ok();
  });
}

asio::awaitable<bool> FileStorage::Exists(std::string key) {
  auto name = Filename(key);
  if (!name) co_return false;
  co_return co_await RunBlocking([&] {
    struct stat st;
    // Only ENOENT counts as absent. On another failure, such as a folder that may not be entered,
    // the key is reported as present.
    return ::stat(name->c_str(), &st) == 0 || errno != ENOENT;
  });
}

asio::awaitable<Result<KeyInfo>> FileStorage::Stat(std::string key) {
  auto name = Filename(key);
  if (!name) co_return name.error();
  co_return co_await RunBlocking([&]() -> Result<KeyInfo> {
    struct stat st;
    if (::stat(name->c_str(), &st) != 0) return PathError("stat", *name, errno);
    KeyInfo info;
    info.Key = key;
    info.Modified = mtimeOf(st);
    info.Size = static_cast<std::int64_t>(st.st_size);
    info.IsTerminal = !S_ISDIR(st.st_mode);
    return info;
  });
}

namespace {

// Lists `dir` in lexical order, entering folders when `recursive`.
Result<void> walk(const fs::path& dir, const std::string& keyPrefix, bool recursive,
                  std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is listed but not entered and
    // cannot lead the walk in circles. An entry that can no longer be examined counts as a file.
    bool isDir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, isDir);
  }
  ::closedir(d);
  // readdir gives no particular order, so the names are sorted here.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, isDir] : entries) {
    // A folder is listed itself, ahead of its contents: for the prefix "a" with a folder b holding
    // c, the result is "a/b", "a/b/c".
    out.push_back(keyPrefix + "/" + name);
    if (isDir && recursive) {
      if (auto r = walk(dir / name, keyPrefix + "/" + name, true, out); !r) return r;
    }
  }
  return platform::ok();
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> FileStorage::List(std::string prefix,
                                                                    bool recursive) {
  auto name = Filename(prefix);
  if (!name) co_return name.error();
  co_return co_await RunBlocking([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> keys;
    if (auto r = walk(*name, prefix, recursive, keys); !r) return r.error();
    return keys;
  });
}

asio::awaitable<Result<void>> FileStorage::Lock(std::string key) {
  const fs::path name = lockFilename(key);
  for (;;) {
    // The time is taken anew in each round, so a lock won after a long wait carries the moment it
    // was won.
    const WallTime now = clock_->Now();
    const std::string meta = encodeLockMeta(LockMeta{now, now});
    auto created = co_await RunBlocking([&] { return atomicallyCreateFile(name, &meta); });
    if (created) {
      // The refresher starts only once the file is ours, and it runs on the executor of the
      // coroutine that took the lock.
      startRefresher(co_await asio::this_coro::executor, name, clock_, timing_.refresh);
      fs::path marker = name;
      marker += ".unlock";
      // Clears a marker left by a remover that died halfway. If it stayed, the next removal would
      // take it for another party at work and leave the lock file in place.
      co_await RunBlocking([&] { ::unlink(marker.c_str()); });
      co_return platform::ok();
    }
    // Only EEXIST means that someone holds the lock. Other failures, such as a full disk, end the
    // attempt instead of being waited out.
    if (!created.error().is(std::error_code(EEXIST, std::generic_category())))
      co_return Error::context("creating lock file", created.error());

    auto look = co_await RunBlocking([&] { return lookAtLock(name); });
    if (!look) co_return look.error();
    if (look->kind == LockLook::Kind::Gone) continue;

    // The age counts from the last refresh, from the creation if no refresh is recorded, or from
    // the file's modification time if its content cannot be read.
    WallTime ref = look->decoded ? look->meta.Updated : look->modified;
    if (look->decoded && ref == WallTime()) ref = look->meta.Created;
    // The clock is read again because the steps since the top of the loop took time. If stale were
    // 10 s and the stamp 100, the lock would still be held at 110, but removed at 111 (11 s old)
    // and at 85 (stamped 15 s ahead).
    const WallTime at = clock_->Now();
    // Stale when not refreshed for too long, or stamped so far ahead that the clock must have
    // gone back since: a live holder would have stamped it with the new time by now.
    if (at - ref > timing_.stale || ref - at > timing_.stale) {
      Logf(
          "[INFO][%s] Lock for '%s' is stale (created: %s, last update: %s); removing then "
          "retrying: %s",
          String(), key, timeText(look->decoded ? look->meta.Created : look->modified),
          timeText(ref), name);
      auto removed = co_await RunBlocking([&] { return removeLockFile(name); });
      // A lock file that cannot be removed is looked at again after a pause, not in a spin.
      if (!removed && !IsNotExist(removed.error()))
        co_await clock_->Sleep(timing_.poll, Context::Background());
      // Removing a stale lock does not grant it: this waiter goes back and competes in the
      // exclusive creation like the others.
      continue;
    }
    // The wait uses the background context, so nothing cancels it. It lasts until the lock is
    // released or goes stale.
    co_await clock_->Sleep(timing_.poll, Context::Background());
  }
}

asio::awaitable<Result<void>> FileStorage::Unlock(std::string key) {
  const fs::path name = lockFilename(key);
  // The refresher is ended before the file goes. Otherwise it could keep stamping a lock file that
  // another party has since created under the same name, and make that one look alive.
  stopRefresher(name);
  co_return co_await RunBlocking([&] { return removeLockFile(name); });
}

}  // namespace quelt::pellory
