// `tovrin-local status` against a running agent, as a whole process: start, connect,
// ask, print, exit. Run: build/bench/bench_cli
#include <benchmark/benchmark.h>

#include <csignal>

#include "rig/process.h"

namespace {

void BM_StatusCommand(benchmark::State& state) {
  tovrin::rig::TempDir home;
  tovrin::rig::EnvChanges env{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / "config"),
                              "XDG_RUNTIME_DIR=" + (home / "run"),
                              "XDG_STATE_HOME=" + (home / "state"), "DISPLAY=:65000"};
  const std::string program = tovrin::rig::ProgramDir() + "/tovrin-local";
  tovrin::rig::Child agent({program, "run"}, env);
  if (!tovrin::rig::Eventually([&] {
        return tovrin::rig::RunProcess({program, "status"}, env).status == 0;
      })) {
    state.SkipWithError("the agent did not start");
    return;
  }
  for (auto _ : state) {
    auto r = tovrin::rig::RunProcess({program, "status"}, env);
    if (r.status != 0) state.SkipWithError("status failed");
  }
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
}
BENCHMARK(BM_StatusCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
