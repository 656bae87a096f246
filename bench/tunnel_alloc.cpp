// Heap allocations per frame on the steady data path: a counting operator new in this binary,
// one flow streaming through the in-process rig (bench/pool_rig.h) in each direction, over
// in-memory pipes and over TLS. Local ends are fed sources and counting sinks that never
// allocate, and the rig holds both sides, so the figure covers client and server together.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pool_rig.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace quelt::bench;

// inbound: outside -> server -> client's local end; outbound: client's local end -> outside.
void allocationsPerFrame(benchmark::State& state, bool tls, bool inbound) {
  Rig rig(tls);
  rig.resolver->sources = !inbound;
  auto outsides = rig.openFlows(1, false);
  std::shared_ptr<Source> source;
  if (inbound) {
    source = std::dynamic_pointer_cast<Source>(outsides[0].shared());
  } else {
    // The client's local end exists once the flow's Ready reached the client.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(rig.resolver->mutex);
        if (!rig.resolver->made.empty()) source = rig.resolver->made[0];
      }
      if (source) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!source) {
    state.SkipWithError("flow did not open");
    return;
  }
  constexpr std::size_t kWarmUp = 8 << 20, kBytes = 64 << 20;
  auto move = [&](std::size_t n) {
    const auto target = received.load() + n;
    source->feed(n);
    while (received.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  // Every shard has run what the rig queued on it (its data connections' start-up), however late
  // a busy machine starts its thread; then buffers grow and caches fill until a round of
  // warm-up allocates nothing. The flow runs a second at least first: a TLS writer hands its
  // bulk to the next shard only once that shard has written nothing of its own for 100 ms, and
  // the first hand-off sizes that path's buffers.
  for (std::size_t i = 0; i < rig.shards.size(); ++i)
    asio::co_spawn(
        rig.shards.executor(i), []() -> asio::awaitable<void> { co_return; }, asio::use_future)
        .get();
  const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int round = 0; round < 256; ++round) {
    const auto before = allocations.load();
    move(kWarmUp);
    if (allocations.load() == before && std::chrono::steady_clock::now() >= warm) break;
  }
  std::uint64_t counted = 0, frames = 0;
  for (auto _ : state) {
    const auto before = allocations.load();
    move(kBytes);
    counted += allocations.load() - before;
    frames += (kBytes + maxPayload - 1) / maxPayload;
  }
  state.counters["allocations_per_frame"] =
      static_cast<double>(counted) / static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK_CAPTURE(allocationsPerFrame, pipe_inbound, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(allocationsPerFrame, pipe_outbound, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(allocationsPerFrame, tls_inbound, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(allocationsPerFrame, tls_outbound, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
