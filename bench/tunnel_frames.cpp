// Frame encode and decode: both work in place in caller buffers, with no allocation per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "tunnel/frame.h"

using namespace quelt::tunnel;

// Encodes the same full frame again and again into one buffer allocated before the loop, so the
// timing covers no setup.
static void BM_EncodeDataFrame(benchmark::State& state) {
  std::vector<std::uint8_t> payload(maxPayload, 'x'), buffer(frameSize);
  frame f;
  f.version = frameVer2;
  f.option = Data;
  f.connID = 1;
  f.flowID = 2;
  f.dataLen = maxPayload;
  f.data = payload;
  for (auto _ : state) {
    auto r = f.bytes(buffer);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the whole frame, header included, not just the maxPayload bytes it carries.
  state.SetBytesProcessed(state.iterations() * frameSize);
  state.SetLabel("frames/s per core = items_per_second");
}
BENCHMARK(BM_EncodeDataFrame);

static void BM_DecodeDataFrame(benchmark::State& state) {
  std::vector<std::uint8_t> payload(maxPayload, 'x');
  frame f;
  f.option = Data;
  f.dataLen = maxPayload;
  f.data = payload;
  // Encoded once, outside the timed loop; it must outlive the loop, since d.data points into it
  // after shallow_read.
  auto bytes = *f.bytes();
  frame d;
  for (auto _ : state) {
    // Clears what the previous pass decoded, so each pass starts from the same state.
    d.reset();
    auto r = d.shallow_read(bytes);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(d.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameSize);
}
BENCHMARK(BM_DecodeDataFrame);

BENCHMARK_MAIN();
