// The command line's start-up as whole processes: `tovrin-local status` against a running
// agent (start, connect, ask, print, exit), beside a small C client of the X server
// (`xdpyinfo -version`) and a bare process start (`/bin/true`) in the same run, so the
// comparison holds when the machine's speed drifts. Run: build/bench/bench_cli
#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <optional>

#include "rig/process.h"

namespace {

namespace rig = tovrin::rig;

// One agent for every case, started by the first that needs it.
struct Agent {
  rig::TempDir home;
  rig::EnvChanges env{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / "config"),
                      "XDG_RUNTIME_DIR=" + (home / "run"), "XDG_STATE_HOME=" + (home / "state"),
                      "DISPLAY=:65000"};
  std::string program = rig::ProgramDir() + "/tovrin-local";
  std::optional<rig::Child> child;

  bool Start() {
    if (child) return true;
    child.emplace(std::vector<std::string>{program, "run"}, env);
    return rig::Eventually([&] { return rig::RunProcess({program, "status"}, env).status == 0; });
  }
  ~Agent() {
    if (!child) return;
    child->Signal(SIGTERM);
    child->Wait(std::chrono::seconds(10));
  }
};
Agent& agent() {
  static Agent a;
  return a;
}

void runEach(benchmark::State& state, const std::vector<std::string>& argv,
             const rig::EnvChanges& env) {
  for (auto _ : state) {
    auto r = rig::RunProcess(argv, env);
    if (r.status != 0) {
      state.SkipWithError("the command failed");
      return;
    }
  }
}

void BM_Status(benchmark::State& state) {
  if (!agent().Start()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  runEach(state, {agent().program, "status"}, agent().env);
}

void BM_XdpyinfoVersion(benchmark::State& state) { runEach(state, {"xdpyinfo", "-version"}, {}); }

void BM_True(benchmark::State& state) { runEach(state, {"/bin/true"}, {}); }

// In turn, so each sees the same machine.
#define WHOLE_PROCESS(bm)             \
  BENCHMARK(bm)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)
WHOLE_PROCESS(BM_Status);
WHOLE_PROCESS(BM_XdpyinfoVersion);
WHOLE_PROCESS(BM_True);

}  // namespace

BENCHMARK_MAIN();
