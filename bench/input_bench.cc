// Input latency: from the viewer page sending a key press or a mouse click (its data channel
// send, timed in the page) until the X server delivers it to another client (XInput 2 on
// the root window, timed when that client reads it), through coturn and the local service,
// with headless Chromium as the viewer. One event at a time, typing pace.
// Everything runs in a private network that this program makes for itself.
// Run: build/bench/bench_input [events]   (default 200 of each kind)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "rig/viewer_world.h"
#include "rig/x_watch.h"

using namespace std::chrono_literals;
using tovrin::bench::Percentile;
using tovrin::rig::ViewerWorld;
using tovrin::rig::XInputWatch;

namespace {

double wallMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The page's wall clock in milliseconds right before it runs the action.
std::string timed(const std::string& action) {
  return "(() => { const t = performance.timeOrigin + performance.now(); " + action +
         "; return t; })()";
}

// Sends with the action, waits for the X server to deliver what, and gives the latency in
// milliseconds; negative when it did not come.
double once(ViewerWorld& world, XInputWatch& watch, const std::string& action,
            const std::string& what) {
  auto mark = watch.Mark();
  auto sent = world.Eval(timed(action)).value("value", nlohmann::json());
  auto at = watch.WaitForPress(mark, what, 5s);
  if (!sent.is_number() || !at) return -1;
  return wallMillis(watch.Since(*at)[0].seen) - sent.get<double>();
}

bool report(const char* what, const std::vector<double>& latencies, int asked) {
  if (latencies.empty()) {
    std::fprintf(stderr, "%s: nothing arrived\n", what);
    return false;
  }
  std::printf("%s, %zu of %d arrived: median %.2f ms, p95 %.2f ms, min %.2f ms, max %.2f ms\n",
              what, latencies.size(), asked, Percentile(latencies, 0.5),
              Percentile(latencies, 0.95), Percentile(latencies, 0), Percentile(latencies, 1));
  return true;
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  int events = argc > 1 ? std::stoi(argv[1]) : 200;

  ViewerWorld world(1280, 720);
  XInputWatch watch(world.X().display());
  if (!world.OpenViewer() ||
      !world.Until("window.tovrinViewer.input.accessibility === true", 20s)) {
    std::fprintf(stderr, "the viewer did not go live with input\n%s\n", world.AgentLog().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  // The page's clock against this program's: each reading of the page's falls between two
  // of ours; the narrowest of many brackets bounds the difference of the clocks.
  double early = 0, late = 1e9;
  for (int i = 0; i < 50; ++i) {
    auto before = std::chrono::system_clock::now();
    double page = world.Eval("performance.timeOrigin + performance.now()").value("value", 0.0);
    auto after = std::chrono::system_clock::now();
    if (wallMillis(after) - wallMillis(before) < late - early) {
      early = wallMillis(before) - page;
      late = wallMillis(after) - page;
    }
  }
  std::printf("the page's clock minus this program's: between %.2f and %.2f ms\n", -late, -early);

  std::vector<double> keys, clicks;
  for (int i = 0; i < events; ++i) {
    double ms = once(world, watch, "window.tovrinViewer.key('KeyA', true)", "kp38");
    if (ms >= 0) keys.push_back(ms);
    once(world, watch, "window.tovrinViewer.key('KeyA', false)", "kr38");
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < events; ++i) {
    // Clicks at alternating points, as a person would click here and there.
    std::string at = i % 2 ? "0.25, 0.25" : "0.75, 0.6";
    double ms = once(world, watch, "window.tovrinViewer.pointer('down', " + at + ")", "bp1");
    if (ms >= 0) clicks.push_back(ms);
    once(world, watch, "window.tovrinViewer.pointer('up', " + at + ")", "br1");
    std::this_thread::sleep_for(20ms);
  }
  bool ok = report("key press, page to X server", keys, events);
  ok = report("click, page to X server", clicks, events) && ok;
  return ok ? 0 : 1;
}
