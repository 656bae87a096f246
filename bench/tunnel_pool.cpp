// A server-side tunnel (the registry's own pool) and a client pool joined by data connections,
// in-process on shards (bench/pool_rig.h): bulk throughput of one flow and of 100 flows, over
// in-memory pipes and over TLS on loopback, and memory per idle flow with 10,000 flows open. Data
// runs server -> client, the direction of inbound traffic; the client's local ends are counting
// sinks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <fstream>

#include "pool_rig.h"

namespace asio = boost::asio;
using namespace quelt;
using namespace quelt::bench;

namespace {

asio::awaitable<void> writeFor(Stream o, const std::vector<char>* chunk, std::size_t total) {
  for (std::size_t sent = 0; sent < total; sent += chunk->size())
    co_await asio::async_write(o, asio::buffer(*chunk), asio::use_awaitable);
}

void bulk(benchmark::State& state, bool tls, int flows) {
  Rig rig(tls);
  auto outsides = rig.openFlows(flows);
  constexpr std::size_t kPerFlow = 64 << 20;
  const std::size_t perFlow = kPerFlow / static_cast<std::size_t>(flows);
  std::vector<char> chunk(64 * 1024, 'b');
  for (auto _ : state) {
    auto start = received.load();
    std::vector<std::future<void>> writers;
    for (auto& o : outsides) {
      writers.push_back(
          asio::co_spawn(o.get_executor(), writeFor(o, &chunk, perFlow), asio::use_future));
    }
    for (auto& w : writers) w.get();
    const auto target = start + perFlow * static_cast<std::size_t>(flows);
    while (received.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * perFlow * static_cast<std::size_t>(flows)));
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void idleFlows(benchmark::State& state) {
  constexpr int kFlows = 10'000;
  for (auto _ : state) {
    Rig rig(false);
    auto before = residentBytes();
    auto outsides = rig.openFlows(kFlows);
    for (int i = 0; i < 2000 && rig.client->flowCount() < static_cast<std::size_t>(kFlows); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto after = residentBytes();
    state.counters["flows_open"] = static_cast<double>(rig.client->flowCount());
    state.counters["errors"] = kFlows - static_cast<double>(rig.client->flowCount());
    // Both sides of every flow live in this process: the figure covers client and server.
    state.counters["bytes_per_flow_both_sides"] = static_cast<double>(after - before) / kFlows;
  }
}

}  // namespace

BENCHMARK_CAPTURE(bulk, pipe_1_flow, false, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, pipe_100_flows, false, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, tls_1_flow, true, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bulk, tls_100_flows, true, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idleFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
