#include "platform/shards.h"

#include <algorithm>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace quelt::platform {

namespace {
std::atomic<Shards*> installed{nullptr};
thread_local Shard* current = nullptr;

// Every shard alive, to tell a shard's executor from any other.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::vector<Shard*>& registry() {
  static std::vector<Shard*> r;
  return r;
}

void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Runs `shard` until it is stopped, polling before it sleeps: under request/response traffic the
// next event of a round trip (the upstream's answer, the next request) usually comes within a
// couple of hundred microseconds, and a sleeping thread pays more than that round trip's own work
// to wake (the idle CPU's wake-up, a scheduler that may move it, caches the others have filled
// meanwhile). It polls only when its last two waits were that short, so traffic with longer gaps
// (or short ones between long ones), and an idle engine, cost no CPU; and not while it moves bulk,
// where events come by themselves and the CPU is the peers'.
void runPolling(Shard& shard) {
  using clock = std::chrono::steady_clock;
  auto lastWait = clock::duration::max(), waitBefore = lastWait;
  auto waited = [&](clock::duration d) { waitBefore = std::exchange(lastWait, d); };
  while (!shard.stopped()) {
    const auto idle = clock::now();
    const bool bulk = idle.time_since_epoch().count() < shard.bulkUntil();
    bool woke = false;
    if (!bulk && std::max(lastWait, waitBefore) < kPollBeforeSleep) {
      const auto until = idle + kPollBeforeSleep;
      for (auto at = idle; at < until && !shard.stopped(); at = clock::now()) {
        if (shard.poll() > 0) {
          waited(at - idle);
          woke = true;
          break;
        }
        pauseBriefly();
      }
    }
    if (woke) continue;
    shard.run_one();  // sleeps until there is work
    waited(clock::now() - idle);
    // What became ready with it; in bulk, the next run_one takes it without asking the reactor.
    if (!bulk) shard.poll();
  }
}

void runShard(Shard& shard, bool poll) {
  current = &shard;
  if (poll)
    runPolling(shard);
  else
    shard.run();
  current = nullptr;
}
}  // namespace

Shard::Shard(std::size_t index) : asio::io_context(1), index_(index) {
  std::lock_guard lock(registryMutex());
  registry().push_back(this);
}

Shard::~Shard() {
  std::lock_guard lock(registryMutex());
  std::erase(registry(), this);
}

Shards::Shards(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>(i));
}

asio::any_io_executor Shards::Next() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed) % shards_.size());
}

void Shards::Run() {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> work;
  for (auto& s : shards_) work.emplace_back(s->get_executor());
  const bool poll = poll_ && std::thread::hardware_concurrency() >= 2 * shards_.size();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < shards_.size(); ++i)
    threads.emplace_back([s = shards_[i].get(), poll] { runShard(*s, poll); });
  runShard(*shards_[0], poll);
  for (auto& t : threads) t.join();
}

void Shards::Stop() {
  for (auto& s : shards_) s->stop();
}

void NoteBulk(Shard* shard) {
  if (!shard) return;
  shard->bulkUntil_.store(
      (std::chrono::steady_clock::now() + kBulkQuiet).time_since_epoch().count(),
      std::memory_order_relaxed);
}

std::size_t DefaultShardCount() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void InstallShards(Shards* shards) {
  installed.store(shards);
}

Shards* InstalledShards() {
  return installed.load();
}

asio::any_io_executor SpreadExecutor(const asio::any_io_executor& fallback) {
  if (auto* s = installed.load()) return s->Next();
  return fallback;
}

Shard* CurrentShard() {
  return current;
}

namespace {
asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
}
}  // namespace

Shard* ShardOf(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto* ctx = contextOf(ex);
  std::lock_guard lock(registryMutex());
  for (Shard* s : registry())
    if (static_cast<asio::execution_context*>(s) == ctx) return s;
  return nullptr;
}

asio::any_io_executor NeighbourExecutor(const asio::any_io_executor& ex) {
  Shards* set = installed.load();
  Shard* own = ShardOf(ex);
  if (!set || !own || set->size() < 2 || own->index() >= set->size() ||
      &set->at(own->index()) != own)
    return {};
  return set->executor((own->index() + 1) % set->size());
}

bool OnOwnShard(const asio::any_io_executor& ex) {
  if (!ex) return true;
  if (current && contextOf(ex) == static_cast<asio::execution_context*>(current)) return true;
  return ShardOf(ex) == nullptr;
}

void ShardViolation(const char* where) {
  std::fprintf(stderr, "shard-owned object touched from another thread: %s\n", where);
  std::abort();
}

}  // namespace quelt::platform
