// What fitting the picture to the browser saves and how fast a matched desktop follows a
// window: a 3840x2160 Xvfb screen full of motion streamed to a 1280x800 window, once at
// the screen's own size (as every stream was before the viewer surface counted) and once
// at the window's size, with bytes per second, the encoder's busy time and the agent's
// CPU; then, with the agent on Xvnc and "Match this window" on, the time from a window
// resize to the first frame the browser decodes at the new size (the 500 ms debounce
// included). Everything runs in a private network of its own.
// Run: build/bench/bench_surface [seconds per figure, default 10]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "motion.h"
#include "rig/process.h"
#include "rig/viewer_world.h"
#include "rig/xserver.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tovrin::bench::cpuSeconds;
using tovrin::bench::Motion;
using tovrin::bench::Percentile;
using tovrin::rig::ViewerWorld;

namespace {

using Clock = std::chrono::steady_clock;

json measurement(ViewerWorld& world) {
  // The host answers at most one request in 900 ms.
  std::this_thread::sleep_for(1s);
  std::size_t before =
      world.Eval("window.tovrinViewer.received('measurement.status').length").value("value", 0);
  world.Eval("window.tovrinViewer.send('ma.control.v1', {type: 'measurement.request'})");
  std::string got =
      "window.tovrinViewer.received('measurement.status').length > " + std::to_string(before);
  if (!world.Until(got, 10s)) throw std::runtime_error("no measurement.status");
  return world.Eval("window.tovrinViewer.received('measurement.status').at(-1)")
      .value("value", json::object());
}

// Live, and the control channel open for the wishes.
bool open(ViewerWorld& world) {
  return world.OpenViewer() &&
         world.Until("window.tovrinViewer.channels.includes('ma.control.v1')", 20s);
}

void wish(ViewerWorld& world, const std::string& fields) {
  world.Eval("window.tovrinViewer.send('ma.control.v1', {type: 'quality.set', " + fields + "})");
}

void streamFigures(ViewerWorld& world, const char* label, int seconds) {
  std::this_thread::sleep_for(3s);  // the new size settles
  json a = measurement(world);
  double cpu0 = cpuSeconds(world.AgentPID());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  json b = measurement(world);
  double cpu1 = cpuSeconds(world.AgentPID());
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  auto number = [](const json& m, const char* k) {
    return m.contains(k) && m[k].is_number() ? m[k].get<double>() : 0.0;
  };
  double bytes = number(b, "bytesSent") - number(a, "bytesSent");
  double encodeMs = number(b, "totalEncodeTimeMs") - number(a, "totalEncodeTimeMs");
  double frames = number(b, "framesEncoded") - number(a, "framesEncoded");
  std::printf(
      "%-22s %4.0fx%-4.0f  %8.0f kB/s  %5.1f frames/s  encoder busy %5.1f%% of a core "
      "(%.1f ms a frame)  agent CPU %5.1f%%\n",
      label, number(b, "captureWidth"), number(b, "captureHeight"), bytes / wall / 1000,
      frames / wall, encodeMs / wall / 10, frames > 0 ? encodeMs / frames : 0,
      (cpu1 - cpu0) / wall * 100);
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  ViewerWorld world(3840, 2160);
  world.Drive({{"cmd", "viewport"}, {"width", 1280}, {"height", 800}});
  if (!open(world)) {
    std::fprintf(stderr, "the viewer did not go live\n%s\n", world.AgentLog().c_str());
    return 1;
  }
  {
    Motion motion(world.X().display());
    std::printf("3840x2160 screen in motion, 1280x800 window, %d s each:\n", seconds);
    wish(world, "viewportWidth: 3840, viewportHeight: 2400");
    streamFigures(world, "at the screen's size", seconds);
    wish(world, "viewportWidth: 1280, viewportHeight: 800");
    streamFigures(world, "at the window's size", seconds);
  }
  world.Command({"disconnect"});

  // Matched: window resizes until the browser decodes the new size.
  tovrin::rig::XServer vnc(tovrin::rig::XServerOptions().Vnc().Size(1024, 768));
  world.RestartAgent(vnc.display());
  if (!open(world)) {
    std::fprintf(stderr, "the viewer did not go live on Xvnc\n%s\n", world.AgentLog().c_str());
    return 1;
  }
  const std::string matched =
      "displayMode: 'matched', cssWidth: innerWidth, cssHeight: innerHeight, viewportWidth: "
      "innerWidth, viewportHeight: innerHeight, devicePixelRatio: 1";
  std::vector<double> waits;
  const int sizes[][2] = {{1000, 700}, {1280, 800}, {1100, 760}, {1400, 900}};
  for (int round = 0; round < 8; ++round) {
    auto [w, h] = sizes[round % 4];
    auto t0 = Clock::now();
    world.Drive({{"cmd", "viewport"}, {"width", w}, {"height", h}});
    wish(world, matched);
    std::string decoded =
        "window.tovrinViewer.stats().then(s => s.frameWidth === " + std::to_string(w) +
        " && s.frameHeight === " + std::to_string(h) + ")";
    bool seen = false;
    while (!seen && Clock::now() - t0 < 10s) {
      seen = world.Eval(decoded).value("value", json()) == true;
    }
    if (!seen) {
      std::fprintf(stderr, "no frame at %dx%d\n%s\n", w, h, world.AgentLog().c_str());
      return 1;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf(
      "window resize to the first frame decoded at the new size (%zu resizes): "
      "median %.0f ms, worst %.0f ms\n",
      waits.size(), Percentile(waits, 0.5), Percentile(waits, 1));
  world.Command({"disconnect"});
  world.RestartAgent();
  return 0;
}
