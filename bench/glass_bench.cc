// The agent's cost with its desktop open and no viewer; then glass to glass: a change
// drawn on the X display until the browser presents a video frame showing it, through
// coturn and the local service, with headless Chromium as the viewer; then the agent's
// cost on a still screen and the frame rate of full-screen motion.
// Everything runs in a private network that this program makes for itself.
// Run: build/bench/bench_glass [width height [codec]]   (default 1920 1080, the browser's
// choice of codec; "vp8" or "vp9" asks the viewer page to prefer one)
#include <sys/times.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "rig/viewer_world.h"

using namespace std::chrono_literals;
using tovrin::bench::cpuSeconds;
using tovrin::bench::cpuSecondsOf;
using tovrin::bench::Percentile;
using tovrin::bench::printThreadShares;
using tovrin::bench::threadSeconds;
using tovrin::bench::threadsTotal;
using tovrin::rig::ViewerWorld;

namespace {

double wallMillis() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Draws straight into the root window, as an application would.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }
  // Fills a rectangle and waits until the server has done it.
  void Fill(std::uint32_t rgb, int x, int y, int w, int h) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_gcontext_t gc_;
};

// Arms a watcher in the page: for the first frame whose pixel at (x, y) has the colour, the
// wall-clock times at which its last packet arrived and it was presented, and the browser's
// time to decode it (its jitter buffer and decoder), in milliseconds.
std::string watch(int x, int y, std::uint32_t rgb) {
  char js[2048];
  std::snprintf(js, sizeof js, R"((() => {
    const v = document.querySelector('video');
    const c = document.createElement('canvas'); c.width = 1; c.height = 1;
    const ctx = c.getContext('2d', {willReadFrequently: true});
    const want = [%u, %u, %u];
    window.__glass = null;
    const step = (now, meta) => {
      ctx.drawImage(v, %d, %d, 1, 1, 0, 0, 1, 1);
      const p = ctx.getImageData(0, 0, 1, 1).data;
      if (Math.abs(p[0] - want[0]) < 40 && Math.abs(p[1] - want[1]) < 40 &&
          Math.abs(p[2] - want[2]) < 40) {
        window.__glass = {
          presented: performance.timeOrigin + meta.presentationTime,
          received: meta.receiveTime ? performance.timeOrigin + meta.receiveTime : 0,
          processing: (meta.processingDuration || 0) * 1000,
        };
      } else {
        v.requestVideoFrameCallback(step);
      }
    };
    v.requestVideoFrameCallback(step);
    return true;
  })())",
                rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, x, y);
  return js;
}

// The number an evaluation gave, or 0.
double number(const nlohmann::json& answer) {
  auto v = answer.find("value");
  return v != answer.end() && v->is_number() ? v->get<double>() : 0;
}

double framesDecoded(ViewerWorld& w) {
  return number(w.Eval("window.tovrinViewer.stats().then(s => s.framesDecoded)"));
}

double keyFramesDecoded(ViewerWorld& w) {
  return number(w.Eval("window.tovrinViewer.stats().then(s => s.keyFramesDecoded)"));
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  int width = argc > 2 ? std::stoi(argv[1]) : 1920;
  int height = argc > 2 ? std::stoi(argv[2]) : 1080;
  std::string codec = argc > 3 ? argv[3] : "";

  ViewerWorld world(width, height);
  // The picture is sent at the size the page shows it: a window whose stage, below the
  // toolbar, holds the whole screen gets it pixel for pixel.
  world.Drive({{"cmd", "viewport"}, {"width", width}, {"height", height + 80}});
  if (!codec.empty()) world.Eval("localStorage.setItem('tovrin.codec', '" + codec + "')");

  // The agent with its desktop open and its signaling connected, and no viewer.
  std::this_thread::sleep_for(2s);
  auto idleThreads0 = threadSeconds(world.AgentPID());
  std::this_thread::sleep_for(10s);
  auto idleThreads1 = threadSeconds(world.AgentPID());
  std::printf("no viewer, 10 s: agent CPU %.2f%% of one core\n",
              (threadsTotal(idleThreads1) - threadsTotal(idleThreads0)) * 10.0);
  printThreadShares(idleThreads0, idleThreads1, 10);

  if (!world.OpenViewer()) {
    std::fprintf(stderr, "the viewer did not go live\n%s\n", world.AgentLog().c_str());
    return 1;
  }
  Painter paint(world.X().display());
  std::this_thread::sleep_for(2s);
  std::printf(
      "codec %s, %dx%d\n",
      world.Eval("window.tovrinViewer.stats().then(s => s.codec)").value("value", "?").c_str(),
      width, height);

  // A typing-sized change, away from the pointer (which starts in the middle), a number
  // of times with a pause after each.
  int cx = width / 4, cy = height / 4;
  auto glass = [&](const char* what, int times, std::chrono::milliseconds pause) {
    std::vector<double> latencies, toArrival, inBrowser, decoding;
    for (int i = 0; i < times; ++i) {
      std::uint32_t colour = i % 2 ? 0xff0000 : 0x0000ff;
      world.Eval(watch(cx, cy, colour));
      double t0 = wallMillis();
      paint.Fill(colour, cx - 40, cy - 20, 80, 40);
      nlohmann::json seen;
      for (int k = 0; k < 200 && !seen.is_object(); ++k) {
        seen = world.Eval("window.__glass").value("value", nlohmann::json());
        if (!seen.is_object()) std::this_thread::sleep_for(5ms);
      }
      if (seen.is_object()) {
        double presented = seen.value("presented", 0.0), received = seen.value("received", 0.0);
        latencies.push_back(presented - t0);
        if (received > 0) {
          toArrival.push_back(received - t0);
          inBrowser.push_back(presented - received);
        }
        decoding.push_back(seen.value("processing", 0.0));
      }
      std::this_thread::sleep_for(pause);
    }
    if (latencies.empty()) {
      std::fprintf(stderr, "no change was seen\n");
      return false;
    }
    std::printf(
        "glass to glass, %s, %zu of %d changes seen: median %.1f ms, p95 %.1f ms, min "
        "%.1f ms, max %.1f ms\n",
        what, latencies.size(), times, Percentile(latencies, 0.5), Percentile(latencies, 0.95),
        Percentile(latencies, 0), Percentile(latencies, 1));
    // Where it went: drawn until the frame's last packet reached the browser (the agent's
    // capture, conversion, encoding and pacing, and the relay), then until it was shown
    // (the browser's jitter buffer, decoding and compositing).
    if (!toArrival.empty()) {
      std::printf(
          "  medians: drawn to arrived %.1f ms, arrived to shown %.1f ms (of which decoding "
          "%.1f ms)\n",
          Percentile(toArrival, 0.5), Percentile(inBrowser, 0.5), Percentile(decoding, 0.5));
    }
    return true;
  };
  // At typing pace the tail frames of one change still run when the next comes; 1.5 s
  // apart every change finds a still screen.
  if (!glass("typing pace", 40, 250ms) || !glass("from a still screen", 12, 1500ms)) return 1;

  // A still screen: after the tail frames only the repeats of the picture are sent.
  std::this_thread::sleep_for(2s);
  double f0 = framesDecoded(world), k0 = keyFramesDecoded(world);
  auto t0 = threadSeconds(world.AgentPID());
  std::this_thread::sleep_for(10s);
  double f1 = framesDecoded(world), k1 = keyFramesDecoded(world);
  auto t1 = threadSeconds(world.AgentPID());
  std::printf(
      "still screen, 10 s: %.0f frames decoded (repeats of the picture), %.0f key "
      "frames, agent CPU %.2f%% of one core\n",
      f1 - f0, k1 - k0, (threadsTotal(t1) - threadsTotal(t0)) * 10.0);
  printThreadShares(t0, t1, 10);

  // Full-screen motion: the whole screen changes every 33 ms for 10 s.
  f0 = framesDecoded(world);
  double c0 = cpuSeconds(world.AgentPID());
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < 10s) {
    paint.Fill(n++ % 2 ? 0x204080 : 0x806040, 0, 0, width, height);
    std::this_thread::sleep_until(start + n * 33ms);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f1 = framesDecoded(world);
  double c1 = cpuSeconds(world.AgentPID());
  std::printf(
      "full-screen motion, %.1f s: %.1f frames per second decoded, agent CPU %.0f%% of "
      "one core\n",
      seconds, (f1 - f0) / seconds, (c1 - c0) / seconds * 100);
  return 0;
}
