// Capture and damage speed on a private 1920x1080 Xvfb.
#include <benchmark/benchmark.h>

#include <memory>

#include "desktop/desktop.h"
#include "rig/xserver.h"

namespace {

using tovrin::desktop::Desktop;
using tovrin::rig::XServer;
using tovrin::rig::XServerOptions;

struct Screen {
  std::unique_ptr<XServer> server;
  std::unique_ptr<Desktop> desktop;
};

// One server per path, started on first use and kept for the whole run.
Desktop& screen(bool shm) {
  static Screen screens[2];
  Screen& s = screens[shm ? 1 : 0];
  if (!s.desktop) {
    XServerOptions o = XServerOptions().Size(1920, 1080);
    if (!shm) o.Without("MIT-SHM");
    s.server = std::make_unique<XServer>(o);
    auto d = tovrin::desktop::Open(s.server->display());
    if (!d) throw std::runtime_error(d.error().Message());
    s.desktop = std::move(*d);
  }
  return *s.desktop;
}

void capture(benchmark::State& state, bool shm) {
  Desktop& d = screen(shm);
  for (auto _ : state) {
    auto frame = d.Capture();
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->Pix.data());
  }
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}

void BM_Capture1080pShm(benchmark::State& state) { capture(state, true); }
void BM_Capture1080pPlain(benchmark::State& state) { capture(state, false); }

void BM_TakeDamageStill(benchmark::State& state) {
  Desktop& d = screen(true);
  d.TakeDamage();  // the first report covers the whole screen
  for (auto _ : state) benchmark::DoNotOptimize(d.TakeDamage());
}

BENCHMARK(BM_Capture1080pShm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Capture1080pPlain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeDamageStill)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
