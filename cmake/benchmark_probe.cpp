// Links only when the Google Benchmark found is built for this target.
#include <benchmark/benchmark.h>

static void Probe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(Probe);
BENCHMARK_MAIN();
