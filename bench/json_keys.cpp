// Reading a JSON object with many keys and looking every key up: both grow linearly with the
// number of keys (the object type indexes its keys), which the complexity line shows.
#include <benchmark/benchmark.h>

#include <string>

#include "vadrel/encoding/json/json.h"

namespace json = quelt::vadrel::encoding::json;

static std::string objectOf(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

static void BM_ParseObjectKeys(benchmark::State& state) {
  const std::string text = objectOf(state.range(0));
  for (auto _ : state) {
    auto doc = json::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseObjectKeys)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

static void BM_FindEveryKey(benchmark::State& state) {
  const auto doc = json::Parse(objectOf(state.range(0))).value();
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < state.range(0); ++i) keys.push_back("key" + std::to_string(i));
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const auto& k : keys) sum += doc.find(k)->get<std::int64_t>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindEveryKey)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

BENCHMARK_MAIN();
