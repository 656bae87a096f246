#include "platform/shards.h"

#include <algorithm>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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

void runShard(Shard& shard) {
  current = &shard;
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
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < shards_.size(); ++i)
    threads.emplace_back([s = shards_[i].get()] { runShard(*s); });
  runShard(*shards_[0]);
  for (auto& t : threads) t.join();
}

void Shards::Stop() {
  for (auto& s : shards_) s->stop();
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
