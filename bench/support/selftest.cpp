// Benchmarks that the shared main's test runs: one that succeeds and one
// that reports an error, as a broken benchmark does.
#include <benchmark/benchmark.h>

namespace {

void BM_Succeeds(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++n);
}
BENCHMARK(BM_Succeeds)->Iterations(10);

void BM_Fails(benchmark::State& state) {
    for (auto _ : state) {
        state.SkipWithError("the measured step failed");
        break;
    }
}
BENCHMARK(BM_Fails)->Iterations(10);

}  // namespace
