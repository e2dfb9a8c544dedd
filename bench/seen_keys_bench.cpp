// The seen-keys set on its own: a million distinct keys into a fresh set per iteration, one
// thread, as telephone numbers (integers) and as URLs (text keys). Reports the bytes a key costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/rng.h"
#include "imports/seen_keys.h"

namespace {

constexpr int kKeys = 1000000;

void BM_MillionPhoneKeys(benchmark::State& state) {
    base::Rng rng(1);
    std::vector<int64_t> keys(kKeys);
    for (auto& k : keys) k = 10000000000 + static_cast<int64_t>(rng.Below(9000000000));
    double bytes = 0;
    for (auto _ : state) {
        imports::SeenKeys seen;
        for (int64_t k : keys) benchmark::DoNotOptimize(seen.Insert(k));
        bytes = static_cast<double>(seen.MemoryBytes()) / static_cast<double>(seen.Size());
    }
    state.counters["bytes/key"] = bytes;
}
BENCHMARK(BM_MillionPhoneKeys)->Unit(benchmark::kMillisecond);

void BM_MillionUrlKeys(benchmark::State& state) {
    base::Rng rng(2);
    std::vector<std::string> keys(kKeys);
    for (auto& k : keys)
        k = fmt::format("https://sho.rt/{:x}?c=spring", rng.Below(uint64_t{1} << 62));
    double bytes = 0;
    for (auto _ : state) {
        imports::SeenKeys seen;
        for (const auto& k : keys) benchmark::DoNotOptimize(seen.InsertText(k));
        bytes = static_cast<double>(seen.MemoryBytes()) / static_cast<double>(seen.Size());
    }
    state.counters["bytes/key"] = bytes;
}
BENCHMARK(BM_MillionUrlKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
