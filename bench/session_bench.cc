// Speed of scaling a captured desktop down to the size a session sends, with the
// workers the pipeline uses (min(processors, 8)) and with one.
// Run: build/bench/bench_session --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <vector>

#include "encode/pictures.h"
#include "session/frames.h"

namespace tovrin::session {
namespace {

void BM_ScaleFrame(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const int workers = state.range(2) == 0 ? base::WorkerPool::Processors(8) : 1;
  std::vector<std::uint8_t> pix = encode::pictures::Desktop(W, H);
  frame::Frame frame{pix, W, H, W * 4};
  ScaleBuffer buffer(workers);
  for (auto _ : state) {
    frame::Frame out = scaleFrame(frame, 1920, 1080, buffer);
    benchmark::DoNotOptimize(out.Pix.data());
  }
  state.SetLabel(std::to_string(workers) + " worker(s)");
}
BENCHMARK(BM_ScaleFrame)
    ->ArgNames({"w", "h", "single"})
    ->Args({2560, 1440, 0})
    ->Args({3840, 2160, 0})
    ->Args({2560, 1440, 1})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovrin::session

BENCHMARK_MAIN();
