/*
 * Checks how the store names, writes and locks its files, from key sanitising up to locks
 * contested by two processes. Most tests work on a temporary directory through FileStorage and
 * then look at the files directly, since layout, permissions and lock contents are shared with
 * other instances. Lock tests within one process use a manual clock: a waiter or refresher sleeps
 * on it, the test waits for the expected number of sleepers and then advances time. The
 * cross-process tests start this binary a second time and use real time with short limits; marker
 * files tell one side how far the other has come.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "pellory/filestorage.h"
#include "pellory/keys.h"
#include "pellory/lock_meta.h"
#include "pellory_support.h"
#include "support/file_util.h"

// POSIX leaves this declaration to the program. spawnLockChild reads it to hand the environment
// on.
extern char** environ;

namespace quelt::pellory::testing {
namespace {

namespace fs = std::filesystem;
using quelt::testing::ReadAll;

// The rows show the order of effects: outer spaces are trimmed before inner ones become
// underscores, letters are lower-cased, and "+", "*" and ":" get replacements. Slashes,
// backslashes, non-ASCII letters and pairs of dots are dropped, so "../x" leaves "x" and "..."
// leaves a single dot.
TEST(Safe, SanitisesKeyParts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" Foo+Bar ", "foo_plus_bar"},
      {"../x", "x"},
      {"*.Example.com", "wildcard_.example.com"},
      {"a:b c", "a-b_c"},
      {"a/b\\c", "abc"},
      {"...", "."},
      {"me@Example.com", "me@example.com"},
      {"ünï", "n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Safe(c.in), c.out) << c.in;
}

TEST(KeyBuilder, LaysOutSiteAndStapleKeys) {
  // The domain appears twice, as folder and as file name, and is sanitised the same way in both
  // places.
  EXPECT_EQ(KeyBuilder::SiteCert("acme.test-directory", "*.Example.com"),
            "certificates/acme.test-directory/wildcard_.example.com/wildcard_.example.com.crt");
  EXPECT_EQ(KeyBuilder::SitePrivateKey("ik", "a.test"), "certificates/ik/a.test/a.test.key");
  EXPECT_EQ(KeyBuilder::SiteMeta("ik", "a.test"), "certificates/ik/a.test/a.test.json");
  // Parts that sanitise to nothing or "." vanish instead of making empty path elements.
  EXPECT_EQ(KeyBuilder::CertsSitePrefix("..", "."), "certificates");
  // The staple key is the first name, a dash and a hash of the PEM text. Without names the dash
  // goes too, leaving the hash alone.
  EXPECT_EQ(KeyBuilder::OCSPStaple({"A.test"}, "pem"), "ocsp/a.test-" + fastHash("pem"));
  EXPECT_EQ(KeyBuilder::OCSPStaple({}, "pem"), "ocsp/" + fastHash("pem"));
  // These are the values of 32-bit FNV-1a. The hash is part of stored file names, so a different
  // function would no longer find existing staples.
  EXPECT_EQ(fastHash(""), "811c9dc5");
  EXPECT_EQ(fastHash("a"), "e40c292c");
}

// Names whose files would not fit a file name get a stable shortened form; the others keep
// theirs, so stores written before read as they did.
TEST(KeyBuilder, ShortensOnlyNamesThatWouldNotFitAFileName) {
  const std::string label(63, 'x');
  // Three labels of 63, three dots and 61 more characters make 253, the longest possible domain
  // name.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'y');
  // Also 253 long and different in the last character alone, so plain truncation would give both
  // names the same file.
  const std::string sibling = longest.substr(0, 252) + "z";
  // Exactly at the limit: the five characters of ".json" fill the rest, so the name must come
  // through unshortened.
  const std::string fits(kMaxFileName - 5, 'a');  // with ".json"
  EXPECT_EQ(KeyBuilder::SiteMeta("ik", fits), "certificates/ik/" + fits + "/" + fits + ".json");
  const std::string stapleFits(kMaxFileName - 9, 'a');  // with "-" and the hash's eight digits
  EXPECT_EQ(KeyBuilder::OCSPStaple({stapleFits}, "pem"),
            "ocsp/" + stapleFits + "-" + fastHash("pem"));
  // The last entry is one character too long once ".json" is added, the smallest case that has to
  // be shortened.
  for (const auto& name : {longest, sibling, std::string(kMaxFileName - 4, 'a')}) {
    const std::string meta = KeyBuilder::SiteMeta("ik", name);
    const fs::path path(meta);
    // A shortened name uses the whole limit, suffix included, and does not fall short of it.
    EXPECT_EQ(path.filename().string().size(), kMaxFileName) << name;
    // Folder and files share the shortened name, which starts like the name.
    EXPECT_EQ(path.parent_path().filename().string() + ".json", path.filename().string());
    EXPECT_EQ(path.filename().string().substr(0, 200), name.substr(0, 200));
    EXPECT_EQ(KeyBuilder::SiteMeta("ik", name), meta);  // stable
    // Staple names have a longer tail than ".json", so they need their own check against the
    // limit.
    EXPECT_LE(fs::path(KeyBuilder::OCSPStaple({name}, "pem")).filename().string().size(),
              kMaxFileName);
  }
  // Two domains sharing a file would overwrite each other's certificate data, so the shortened
  // form has to keep what tells them apart.
  EXPECT_NE(KeyBuilder::SiteMeta("ik", longest), KeyBuilder::SiteMeta("ik", sibling));

  // Nothing is locked here; the store serves to compute paths.
  FileStorage store("/store");
  EXPECT_EQ(store.lockFilename("cert_acme_a.test_ik"), "/store/locks/cert_acme_a.test_ik.lock");
  const fs::path lock = store.lockFilename("cert_acme_" + longest + "_acme-v02.example-directory");
  // Unlocking puts a marker beside the lock file, named like it plus ".unlock". The lock's own
  // name must leave those 7 characters free, so it may have at most 248 of the 255.
  EXPECT_LE(lock.filename().string().size() + std::string(".unlock").size(), 255u);
  EXPECT_NE(lock, store.lockFilename("cert_acme_" + sibling + "_acme-v02.example-directory"));
}

// (Tasks are named coroutines: GCC 12 mishandles by-value parameters of coroutine lambdas.)
asio::awaitable<void> lockAndMark(std::shared_ptr<FileStorage> s, bool* got) {
  // The flag is set after Lock has returned, so false means still waiting. It lives in the
  // caller's frame, which has to outlast this task, while the store is kept alive by the shared
  // pointer.
  EXPECT_TRUE(co_await s->Lock("k"));
  *got = true;
}

// The store is built from dir, clock and timing, so these must stay declared before it. Time on
// the manual clock moves when a test advances it, which lets the tests cover the default limits
// without real waiting.
class FileStorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = NewManualClock();
  LockTiming timing{};
  std::shared_ptr<FileStorage> store = std::make_shared<FileStorage>(dir.path(), clock, timing);

  unsigned mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits that stat reports along with the permissions.
    return st.st_mode & 0777;
  }
};

TEST_F(FileStorageTest, StoresLoadsAndDeletesKeysAsOwnerOnlyFiles) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    EXPECT_EQ(store->String(), "FileStorage:" + dir.path().string());
    if (!(co_await store->Store("certificates/ik/a.test/a.test.key", "secret"))) {
      ADD_FAILURE()
          << "failed: co_await store->Store(\"certificates/ik/a.test/a.test.key\", \"secret\")";
      co_return;
    }
    // The folders between the root and the file are created by Store as well, and each must be
    // closed to other users because private keys lie below them.
    EXPECT_EQ(mode(dir / "certificates"), 0700u);
    EXPECT_EQ(mode(dir.path() / "certificates/ik/a.test"), 0700u);
    EXPECT_EQ(mode(dir.path() / "certificates/ik/a.test/a.test.key"), 0600u);
    EXPECT_EQ((co_await store->Load("certificates/ik/a.test/a.test.key")).value(), "secret");
    // Storing under an existing key replaces the value; the size of 3 checked below is that of
    // "new", not of the longer "secret".
    if (!(co_await store->Store("certificates/ik/a.test/a.test.key", "new"))) {
      ADD_FAILURE()
          << "failed: co_await store->Store(\"certificates/ik/a.test/a.test.key\", \"new\")";
      co_return;
    }
    EXPECT_EQ((co_await store->Load("certificates/ik/a.test/a.test.key")).value(), "new");

    auto info = co_await store->Stat("certificates/ik/a.test/a.test.key");
    if (!(info)) {
      ADD_FAILURE() << "failed: info";
      co_return;
    }
    // Stat gives back the key as the caller wrote it, not the path on disk.
    EXPECT_EQ(info->Key, "certificates/ik/a.test/a.test.key");
    EXPECT_EQ(info->Size, 3);
    EXPECT_TRUE(info->IsTerminal);
    // A folder is a valid key for Stat but not a terminal one; callers use this to tell entries
    // from prefixes.
    EXPECT_FALSE((co_await store->Stat("certificates/ik"))->IsTerminal);

    if (!(co_await store->Delete("certificates/ik/a.test/a.test.key"))) {
      ADD_FAILURE() << "failed: co_await store->Delete(\"certificates/ik/a.test/a.test.key\")";
      co_return;
    }
    auto missing = co_await store->Load("certificates/ik/a.test/a.test.key");
    if ((missing)) {
      ADD_FAILURE() << "failed: missing";
      co_return;
    }
    // Callers tell "not there" from other failures by IsNotExist, so load, delete and stat of a
    // missing key must all be recognisable that way.
    EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();
    EXPECT_FALSE(co_await store->Exists("certificates/ik/a.test/a.test.key"));
    EXPECT_TRUE(IsNotExist((co_await store->Delete("certificates/ik/a.test/a.test.key")).error()));
    EXPECT_TRUE(IsNotExist((co_await store->Stat("nothing")).error()));
    // An empty folder can be deleted like a file.
    EXPECT_TRUE(co_await store->Delete("certificates/ik/a.test"));
  });
}

TEST_F(FileStorageTest, KeysNeverLeadOutOfTheStore) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    // The first two keys climb above the root. "a/.." ends at the root itself, which is no place
    // for a value, and is refused too.
    for (std::string key : {"../escape", "a/../../escape", "a/.."}) {
      auto r = co_await store->Store(key, "x");
      EXPECT_FALSE(r) << key;
      EXPECT_FALSE(co_await store->Exists(key)) << key;
    }
    // Looks at the place next to the store where "../escape" would have landed, in case Store
    // reported an error but wrote all the same.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
    // Empty and "." segments are harmless.
    EXPECT_EQ(store->Filename("a//./b").value(), dir.path() / "a" / "b");
  });
}

TEST_F(FileStorageTest, ListsDirectEntriesOrWholeTreesInLexicalOrder) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    const std::string users = "acme/ik/users";
    // Written in another order than the one expected below, so a listing in order of creation
    // would fail.
    co_await store->Store(users + "/default/default.json", "{}");
    co_await store->Store(users + "/default/default.key", "k");
    co_await store->Store(users + "/b@x.test/b.json", "{}");
    co_await store->Store(users + "/stray.txt", "x");
    auto flat = co_await store->List(users, false);
    if (!(flat)) {
      ADD_FAILURE() << "failed: flat";
      co_return;
    }
    // A flat listing holds folders as well as files, and the entries are complete keys that can be
    // passed straight to Load or List.
    EXPECT_EQ(*flat, (std::vector<std::string>{users + "/b@x.test", users + "/default",
                                               users + "/stray.txt"}));
    auto deep = co_await store->List(users, true);
    if (!(deep)) {
      ADD_FAILURE() << "failed: deep";
      co_return;
    }
    // A folder comes right before its contents, because a key sorts ahead of the longer keys that
    // start with it.
    EXPECT_EQ(*deep,
              (std::vector<std::string>{users + "/b@x.test", users + "/b@x.test/b.json",
                                        users + "/default", users + "/default/default.json",
                                        users + "/default/default.key", users + "/stray.txt"}));
    // A prefix that does not exist is an error, not an empty list.
    EXPECT_FALSE(co_await store->List("acme/none", false));
  });
}

// A store whose n-th Store fails (a full disk in the middle of a multi-key write).
class FailingStore : public FileStorage {
 public:
  FailingStore(fs::path p, int failAt) : FileStorage(std::move(p)), failAt_(failAt) {}
  asio::awaitable<Result<void>> Store(std::string key, std::string value) override {
    // Just the one call fails, before anything is written. Later calls go through again, which
    // storeTx needs to put the old values back through this same store.
    if (++count_ == failAt_) co_return Error("write: no space left on device");
    co_return co_await FileStorage::Store(std::move(key), std::move(value));
  }

 private:
  int failAt_, count_ = 0;
};

TEST_F(FileStorageTest, StoreTxLeavesThePreviousSetWhenALaterWriteFails) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Works on the same directory as the fixture's store, so values can be prepared and inspected
    // without using up its count. Three is the write of "c".
    FailingStore failing(dir.path(), 3);
    // "a" and "c" held values before, "b" did not: after the failed write of "c" the store
    // holds exactly what it held before.
    co_await store->Store("a", "old a");
    co_await store->Store("c", "old c");
    std::vector<keyValue> pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    auto r = co_await storeTx(failing, pairs);
    if ((r)) {
      ADD_FAILURE() << "failed: r";
      co_return;
    }
    // The caller gets the error of the write that failed, not some result of the restoring that
    // follows.
    EXPECT_EQ(r.error().text(), "write: no space left on device");
    EXPECT_EQ((co_await store->Load("a")).value(), "old a");
    EXPECT_FALSE(co_await store->Exists("b"));
    EXPECT_EQ((co_await store->Load("c")).value(), "old c");

    // The three writes do not reach 99, so this store behaves like a normal one.
    FailingStore fine(dir.path(), 99);
    if (!(co_await storeTx(fine, pairs))) {
      ADD_FAILURE() << "failed: co_await storeTx(fine, pairs)";
      co_return;
    }
    for (auto& [k, v] : pairs) EXPECT_EQ((co_await store->Load(k)).value(), v);
  });
}

// Writes a lock file as another holder would have left it.
void writeLockFile(const fs::path& file, std::string_view content, WallTime modified) {
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement. That has to happen
  // before the times are set, or the write would move the modification time to the present.
  std::ofstream(file, std::ios::binary) << content;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  timespec times[2];
  // Access and modification time get the same value, split into whole seconds and the rest:
  // 1500000000 ns becomes 1 s and 500000000 ns.
  for (auto& t : times) {
    t.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    t.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  }
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

TEST_F(FileStorageTest, LockFileHoldsCreatedAndUpdatedAsCompactJson) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    if (!(co_await store->Lock("cert_acme_a.test_ik"))) {
      ADD_FAILURE() << "failed: co_await store->Lock(\"cert_acme_a.test_ik\")";
      co_return;
    }
    fs::path file = dir.path() / "locks" / "cert_acme_a.test_ik.lock";
    EXPECT_EQ(mode(dir.path() / "locks"), 0700u);
    std::string text = ReadAll(file);
    // The manual clock has not moved since Lock, so this is the very instant in the file. On a
    // fresh lock both fields carry it.
    std::string now = FormatLockTime(clock->Now());
    EXPECT_EQ(text, "{\"created\":\"" + now + "\",\"updated\":\"" + now + "\"}\n");
    if (!(co_await store->Unlock("cert_acme_a.test_ik"))) {
      ADD_FAILURE() << "failed: co_await store->Unlock(\"cert_acme_a.test_ik\")";
      co_return;
    }
    EXPECT_FALSE(fs::exists(file));
    // The marker that guards the removal has to go as well, or the next Unlock would believe that
    // somebody else is busy with the lock.
    EXPECT_FALSE(fs::exists(file.string() + ".unlock"));
  });
}

TEST_F(FileStorageTest, SecondLockInTheProcessWaitsForUnlock) {
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    if (!(co_await store->Lock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Lock(\"k\")";
      co_return;
    }
    bool second = false;
    asio::co_spawn(ex, lockAndMark(store, &second), asio::detached);
    // The holder's refresher and the waiter's poll sleep on the clock.
    if (!(co_await Eventually([&] { return clock->Sleepers() == 2; }))) {
      ADD_FAILURE() << "failed: co_await Eventually([&] { return clock->Sleepers() == 2; })";
      co_return;
    }
    // Each second wakes the waiter for another poll, and waiting for two sleepers lets it go back
    // to sleep before the flag is read. Three seconds in all stay well below the ten after which a
    // silent holder loses its lock.
    for (int i = 0; i < 3; ++i) {
      clock->Advance(1s);
      if (!(co_await Eventually([&] { return clock->Sleepers() == 2; }))) {
        ADD_FAILURE() << "failed: co_await Eventually([&] { return clock->Sleepers() == 2; })";
        co_return;
      }
      EXPECT_FALSE(second);
    }
    if (!(co_await store->Unlock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Unlock(\"k\")";
      co_return;
    }
    // Unlock alone does not wake the waiter, which is asleep on the clock; its next poll finds the
    // file gone.
    clock->Advance(1s);
    EXPECT_TRUE(co_await Eventually([&] { return second; }));
    // The lock now belongs to the second task. Releasing it ends that task's refresher too.
    co_await store->Unlock("k");
  });
}

TEST_F(FileStorageTest, StaleLocksAreTakenOverAndFreshOnesWaitedOn) {
  // The file's own age counts when its content cannot be read as lock data. The rows with valid
  // JSON have a file written just now, and those taken at once show that the times inside win over
  // it.
  struct Case {
    const char* what;
    std::string content;  // "" for an empty file
    Duration modifiedAgo;
    bool takenAtOnce;
  };
  const WallTime now = clock->Now();
  // Builds the content from ages: meta(60s, 11s) was created a minute ago and refreshed 11 s ago.
  // Without a second age the update time is zero and the creation time decides. A negative age
  // lies in the future.
  auto meta = [&](Duration createdAgo, std::optional<Duration> updatedAgo) {
    LockMeta m{now - std::chrono::duration_cast<WallTime::duration>(createdAgo),
               updatedAgo ? now - std::chrono::duration_cast<WallTime::duration>(*updatedAgo)
                          : WallTime()};
    return encodeLockMeta(m);
  };
  Case cases[] = {
      {"updated 11 s ago", meta(60s, 11s), 0s, true},
      {"updated 9 s ago", meta(60s, 9s), 0s, false},
      {"zero updated, created 11 s ago", meta(11s, std::nullopt), 0s, true},
      {"zero updated, created 9 s ago", meta(9s, std::nullopt), 0s, false},
      {"updated an hour ahead (clock went back)", meta(0s, -1h), 0s, true},
      {"empty file written just now", "", 0s, false},
      {"empty file left 11 s ago", "", 11s, true},
      {"garbage written 9 s ago", "\x01\x02not json", 9s, false},
      {"truncated JSON left 30 s ago", "{\"created\":\"20", 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = dir.path() / "locks" / "k.lock";
    // Each case starts from its own file, whatever the case before it left behind.
    fs::remove(file);
    writeLockFile(file, c.content,
                  now - std::chrono::duration_cast<WallTime::duration>(c.modifiedAgo));
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      bool got = false;
      asio::co_spawn(ex, lockAndMark(store, &got), asio::detached);
      // The clock is not advanced on this path, so the lock has to be taken on the first look and
      // not after a wait.
      if (c.takenAtOnce) {
        EXPECT_TRUE(co_await Eventually([&] { return got; }));
      } else {
        // Polling, not taken: the waiter sleeps on the clock and the file is untouched.
        EXPECT_TRUE(co_await Eventually([&] { return clock->Sleepers() == 1; }));
        EXPECT_FALSE(got);
        // Unchanged content shows that the waiter neither refreshed nor replaced a lock that may
        // still be in use.
        EXPECT_EQ(ReadAll(file), c.content);
        // Once the holder has been silent for more than 10 s the lock is taken.
        clock->Advance(11s);
        EXPECT_TRUE(co_await Eventually([&] { return got; }));
        // Puts the clock back because the contents of the remaining cases were computed from the
        // same starting time.
        clock->Advance(-11s);
      }
      // Ends the refresher of the lock just taken, so that the next case counts its sleepers from
      // zero.
      co_await store->Unlock("k");
    });
  }
}

TEST_F(FileStorageTest, UnlockWhileAnotherPartyRemovesTheLockSucceedsAndRemovesNothing) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    if (!(co_await store->Lock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Lock(\"k\")";
      co_return;
    }
    fs::path file = dir.path() / "locks" / "k.lock";
    // An empty marker is all it takes to play another party in the middle of removing the lock.
    std::ofstream(file.string() + ".unlock");
    EXPECT_TRUE(co_await store->Unlock("k"));
    // Whoever made the marker is responsible for the file. Deleting it here as well could hit a
    // lock that a third party has created in the meantime.
    EXPECT_TRUE(fs::exists(file));
    // The next successful creation clears a leftover marker.
    fs::remove(file);
    if (!(co_await store->Lock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Lock(\"k\")";
      co_return;
    }
    EXPECT_FALSE(fs::exists(file.string() + ".unlock"));
    co_await store->Unlock("k");
  });
}

TEST_F(FileStorageTest, HolderRefreshesItsLockUntilUnlock) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Kept from before Lock, since a refresh may move the update time but must leave this one as
    // it was.
    const WallTime created = clock->Now();
    if (!(co_await store->Lock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Lock(\"k\")";
      co_return;
    }
    fs::path file = dir.path() / "locks" / "k.lock";
    // The refresher must be asleep before time moves. If it started its sleep after the advance,
    // its five seconds would begin later and nothing would wake it.
    if (!(co_await Eventually([&] { return clock->Sleepers() == 1; }))) {
      ADD_FAILURE() << "failed: co_await Eventually([&] { return clock->Sleepers() == 1; })";
      co_return;
    }
    clock->Advance(5s);
    // After one refresh the file still holds the first creation time, and the update time is five
    // seconds later.
    const std::string expected = encodeLockMeta(LockMeta{created, created + 5s});
    EXPECT_TRUE(co_await Eventually([&] { return ReadAll(file) == expected; })) << ReadAll(file);
    if (!(co_await store->Unlock("k"))) {
      ADD_FAILURE() << "failed: co_await store->Unlock(\"k\")";
      co_return;
    }
    // The refresher ended with the unlock instead of living on until its next wake.
    EXPECT_TRUE(co_await Eventually([&] { return clock->Sleepers() == 0; }));
  });
}

TEST_F(FileStorageTest, ObtainLockAndReleaseLockKeepTheTableOfHeldLocks) {
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Besides taking the lock itself, obtainLock records it in a table that holdsLock consults.
    // The entry belongs to a store and a name, and releaseLock must remove it again.
    if (!(co_await obtainLock(*store, "k"))) {
      ADD_FAILURE() << "failed: co_await obtainLock(*store, \"k\")";
      co_return;
    }
    EXPECT_TRUE(holdsLock(*store, "k"));
    if (!(co_await releaseLock(*store, "k"))) {
      ADD_FAILURE() << "failed: co_await releaseLock(*store, \"k\")";
      co_return;
    }
    EXPECT_FALSE(holdsLock(*store, "k"));
  });
}

// Cross-process exclusion: this test binary runs itself again as the other process.
constexpr const char* kChildEnv = "PELLORY_LOCK_CHILD";
// The stale limit leaves the refresher room for a slow machine (sanitizers, a loaded CI host):
// one late refresh must not let the other process in.
const LockTiming kFastLocks{100ms, 1500ms, 10ms};

// Existence is the whole signal between the two processes; the content is not read.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// This is the body of the second process, started by spawnLockChild with a filter that selects
// this test alone. In a normal run the variable is unset and the test skips itself.
TEST(LockChild, HoldsTheStoreLock) {
  const char* dirEnv = std::getenv(kChildEnv);
  if (!dirEnv) GTEST_SKIP() << "runs only as the other process of a cross-process test";
  const fs::path dir = dirEnv;
  // spawnLockChild sets this variable together with the directory. A std::string cannot be made
  // from a null pointer, so the two have to be set as a pair.
  const std::string mode = std::getenv("PELLORY_LOCK_MODE");
  // A manual clock exists within one process, so both sides need the system clock here, and the
  // same timing.
  auto store = std::make_shared<FileStorage>(dir / "store", SystemClock(), kFastLocks);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store->Lock("cert_acme_a.test_ik"));
    // Written after Lock has returned, so the parent does not start competing until the lock is
    // really held.
    touch(dir / "locked");
    // SIGKILL cannot be caught: no destructor and no Unlock runs, and the lock file stays behind
    // as after a real crash.
    if (mode == "crash") ::kill(::getpid(), SIGKILL);
    // Held for longer than the stale limit: only the refresher keeps the other process out.
    asio::steady_timer t(ex, 2000ms);
    co_await t.async_wait(asio::use_awaitable);
    // Has to come before Unlock. In the reverse order the parent could get the lock and look for
    // this file before it exists.
    touch(dir / "releasing");
    EXPECT_TRUE(co_await store->Unlock("cert_acme_a.test_ik"));
  });
}

// Starts this binary again with a copy of the environment plus the two variables and returns the
// child's pid, which the caller has to wait for.
pid_t spawnLockChild(const fs::path& dir, const std::string& mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=" + dir.string());
  env.push_back("PELLORY_LOCK_MODE=" + mode);
  std::vector<char*> envp;
  // The pointers are taken once the list is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling. The null entry marks the end.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link leads to the running executable, wherever it was started from; it exists on Linux.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LockChild.HoldsTheStoreLock";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output, so its test report does not mix with the parent's.
  // Standard error stays connected and still shows messages.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool waitForFile(const fs::path& p) {
  // Gives up after 4000 rounds of 5 ms, about 20 s. The check after the loop decides, so a file
  // that appears during the last sleep still counts.
  for (int i = 0; i < 4000 && !fs::exists(p); ++i) std::this_thread::sleep_for(5ms);
  return fs::exists(p);
}

TEST(FileStorageProcesses, AnotherProcessHoldingTheLockKeepsUsOutUntilItUnlocks) {
  TempDir dir;
  pid_t child = spawnLockChild(dir.path(), "hold");
  ASSERT_GT(child, 0);
  // Without this wait the parent could be the first to take the lock, and the test would show
  // nothing about exclusion.
  ASSERT_TRUE(waitForFile(dir.path() / "locked"));
  auto store = std::make_shared<FileStorage>(dir.path() / "store", SystemClock(), kFastLocks);
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store->Lock("cert_acme_a.test_ik"));
    // The child writes this file just before it unlocks. If it is missing now, the lock was
    // obtained while the child still held it.
    EXPECT_TRUE(fs::exists(dir.path() / "releasing")) << "lock taken while the other held it";
    co_await store->Unlock("cert_acme_a.test_ik");
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child is a test run of its own, so exit status 0 also says that its Lock and Unlock
  // expectations held.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileStorageProcesses, LockOfACrashedProcessGoesStaleAndIsTakenOver) {
  TempDir dir;
  pid_t child = spawnLockChild(dir.path(), "crash");
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Once waitpid has returned, the child is gone. Death by signal confirms that it did not reach
  // its Unlock, and the next check that its lock file survived.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(dir.path() / "store" / "locks" / "cert_acme_a.test_ik.lock"));
  auto store = std::make_shared<FileStorage>(dir.path() / "store", SystemClock(), kFastLocks);
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Nobody refreshes the file any more, so Lock polls until its last time is older than the 1500
    // ms limit and then takes it over. This wait runs in real time.
    EXPECT_TRUE(co_await store->Lock("cert_acme_a.test_ik"));
    co_await store->Unlock("cert_acme_a.test_ik");
  });
}

}  // namespace
}  // namespace quelt::pellory::testing
