// One live measurement of the sampler on a machine without nvidia-smi (only
// the network counters are read), against reading the same /proc file with
// `cat` in the same run. Prints the cost in microseconds and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "agent/inspect/sampler.hpp"
#include "agent/quiet/quiet.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

using tarnwick::base::Context;

void SamplerMeasure(benchmark::State& state) {
  tarnwick::inspect::Sampler sampler;
  sampler.Net = tarnwick::inspect::NetDevCounters("/");
  const auto ctx = Context::background();
  for (auto _ : state) {
    sampler.Measure(ctx);
    benchmark::DoNotOptimize(sampler.Latest());
  }
}
BENCHMARK(SamplerMeasure)->Unit(benchmark::kMicrosecond);

void CatProcNetDev(benchmark::State& state) {
  const auto ctx = Context::background();
  for (auto _ : state) {
    auto out = tarnwick::quiet::Output(ctx, {"cat", "/proc/net/dev"});
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CatProcNetDev)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarnwick::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto measure = reporter.Time("SamplerMeasure");
  const auto cat = reporter.Time("CatProcNetDev");
  if (measure && cat) {
    std::printf("\nsampler measurement: %.1f us; cat /proc/net/dev: %.1f us; ratio %.3f\n",
                *measure, *cat, *measure / *cat);
  }
  return 0;
}
