// The engine's shards: io_contexts made for one thread each (concurrency hint 1), each run by
// exactly one thread. What belongs to a data connection lives on its shard, so its bytes cross
// no thread; connections of no data connection are spread over the shards in turn.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quelt::platform {

namespace asio = boost::asio;

// One shard: an io_context that knows its place in the set.
class Shard : public asio::io_context {
 public:
  explicit Shard(std::size_t index);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  std::size_t index() const { return index_; }
  // When a data connection of this shard last wrote frames of its own (steady clock ticks): a
  // shard with traffic of its own is not handed another's batches (see DataConn).
  std::atomic<std::int64_t>& lastOwnWrite() { return lastOwnWrite_; }
  // Until when (steady clock ticks) this shard counts as moving bulk (see NoteBulk).
  std::int64_t bulkUntil() const { return bulkUntil_.load(std::memory_order_relaxed); }

 private:
  friend void NoteBulk(Shard* shard);
  std::size_t index_;
  std::atomic<std::int64_t> lastOwnWrite_{0};
  std::atomic<std::int64_t> bulkUntil_{0};
};

class Shards {
 public:
  explicit Shards(std::size_t count);  // at least one
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  std::size_t size() const { return shards_.size(); }
  Shard& at(std::size_t i) { return *shards_[i]; }
  asio::any_io_executor executor(std::size_t i) const { return shards_[i]->get_executor(); }
  // The next shard in turn.
  asio::any_io_executor Next();

  // Runs shard 0 on the calling thread and every other one on a thread of its own; returns once
  // Stop was called and every thread has ended.
  void Run();
  void Stop();

  // Before Run: a shard whose events come close together polls for the next one for a while
  // before it sleeps (see Run). Only where the machine has at least two CPUs per shard, so the
  // polling never takes the CPUs the peers of a round trip need.
  void PollBeforeSleep() { poll_ = true; }

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
  bool poll_ = false;
};

// How long a shard polls before it sleeps, and how short its last two waits must have been for it
// to poll at all.
inline constexpr std::chrono::microseconds kPollBeforeSleep{200};
// A shard that moved bulk within this long sleeps as soon as it is idle.
inline constexpr std::chrono::milliseconds kBulkQuiet{20};

// `shard` moves bulk now (a data connection read or wrote a batch of many frames, or sealed one
// for it): it does not poll before it sleeps for kBulkQuiet. Null is no shard.
void NoteBulk(Shard* shard);

// min(4, hardware_concurrency), at least one.
std::size_t DefaultShardCount();

// The process's shard set (the engine installs its own; tests may install theirs); null when
// none is installed.
void InstallShards(Shards* shards);
Shards* InstalledShards();

// Where a new connection of no data connection goes: the next installed shard, or `fallback`
// when no shard set is installed.
asio::any_io_executor SpreadExecutor(const asio::any_io_executor& fallback);

// The shard after the one `ex` runs on, in the installed set: where that shard hands work it
// can overlap with its own. Empty when `ex` is no installed shard's or the set has one shard.
asio::any_io_executor NeighbourExecutor(const asio::any_io_executor& ex);

// The shard whose thread is calling (null off the shards).
Shard* CurrentShard();
// The shard `ex` runs on (null when it is not a shard's).
Shard* ShardOf(const asio::any_io_executor& ex);
// True unless `ex` runs on a shard other than the calling thread's.
bool OnOwnShard(const asio::any_io_executor& ex);

[[noreturn]] void ShardViolation(const char* where);

// Debug builds: an object owned by the shard of `ex` touched from another thread aborts, so a
// stray cross-thread hand-off fails a test instead of costing latency unseen.
inline void AssertOnShard([[maybe_unused]] const asio::any_io_executor& ex,
                          [[maybe_unused]] const char* where) {
#ifndef NDEBUG
  if (!OnOwnShard(ex)) ShardViolation(where);
#endif
}

}  // namespace quelt::platform
