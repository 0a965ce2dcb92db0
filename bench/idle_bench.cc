// The agent while nothing happens, and a pointer moved at the computer:
//  1. its CPU on a still Xvfb screen with no session, with and without a status icon
//     registered with a tray host on its session bus (30 s each);
//  2. its CPU on a still screen with a viewer (headless Chromium through coturn and the
//     local service) over 60 s, by thread;
//  3. how long a pointer moved at the computer (XTest from a client of its own) on a
//     resting screen takes until the viewer page draws the cursor there.
// Everything runs in a private network that this program makes for itself. Run:
//   build/bench/bench_idle [other-tovrin-local ...]
// Each program named after it (such as an older build's) is measured the same way in 1.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "rig/dbus.h"
#include "rig/process.h"
#include "rig/viewer_world.h"
#include "rig/xserver.h"

namespace {

using namespace std::chrono_literals;
using tovrin::bench::Percentile;
using tovrin::bench::threadSeconds;
using tovrin::bench::threadsTotal;

// A still screen and a viewer: 0.5 % of one core. A moved pointer: one frame interval.
constexpr double kStillAim = 0.5;
constexpr double kPointerAim = 1000.0 / 30;

// Milliseconds of CPU per second of a settled agent, over 30 s.
double idleCPU(const std::string& program, bool icon) {
  tovrin::rig::TempDir home;
  tovrin::rig::XServer x;
  std::unique_ptr<tovrin::rig::DBusBus> bus;
  std::unique_ptr<tovrin::rig::SniWatcher> watcher;
  tovrin::rig::EnvChanges env{"HOME=" + home.path(),
                              "XDG_CONFIG_HOME=" + (home / "config"),
                              "XDG_RUNTIME_DIR=" + (home / "run"),
                              "XDG_STATE_HOME=" + (home / "state"),
                              x.DisplayEnv(),
                              "-DBUS_SESSION_BUS_ADDRESS",
                              "-DBUS_SYSTEM_BUS_ADDRESS"};
  if (icon) {
    bus = std::make_unique<tovrin::rig::DBusBus>();
    watcher = std::make_unique<tovrin::rig::SniWatcher>(*bus);
    env.push_back(bus->EnvChange());
  }
  tovrin::rig::Child agent({program, "run"}, env);
  bool up = tovrin::rig::Eventually([&] {
    return tovrin::rig::RunProcess({program, "status"}, env).status == 0;
  });
  if (!up) return -1;
  // An agent without an icon (an older build) is measured all the same.
  if (icon && !tovrin::rig::Eventually([&] { return !watcher->Items().empty(); }, 3s)) {
    std::printf("(%s registered no icon)\n", program.c_str());
  }
  std::this_thread::sleep_for(2s);
  const double before = threadsTotal(threadSeconds(agent.pid()));
  const auto start = std::chrono::steady_clock::now();
  // Two of the model's 15-second ticks fall inside.
  std::this_thread::sleep_for(30s);
  const double used = threadsTotal(threadSeconds(agent.pid())) - before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  return used * 1000 / seconds;
}

// Moves the pointer as the hardware would: XTest from a client of its own, the request
// through to the server when Move returns.
class Mouse {
 public:
  explicit Mouse(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Mouse() { xcb_disconnect(c_); }
  void Move(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

int withViewer() {
  constexpr int kWidth = 1920, kHeight = 1080;
  tovrin::rig::ViewerWorld world(kWidth, kHeight);
  if (!world.OpenViewer()) {
    std::fprintf(stderr, "the viewer did not go live\n%s\n", world.AgentLog().c_str());
    return 1;
  }
  std::printf(
      "codec %s, %dx%d\n",
      world.Eval("window.tovrinViewer.stats().then(s => s.codec)").value("value", "?").c_str(),
      kWidth, kHeight);
  // The page's own pointer off the picture, so the cursor it draws is the computer's.
  world.Eval("window.tovrinViewer.pointer('move', -0.5, -0.5)");

  // Frames and key frames the page decoded: a still picture is only repeated.
  auto decoded = [&] {
    auto v = world
                 .Eval(
                     "window.tovrinViewer.stats().then(s => [s.framesDecoded, "
                     "s.keyFramesDecoded])")
                 .value("value", nlohmann::json::array());
    return v.size() == 2 && v[0].is_number() && v[1].is_number()
               ? std::pair{v[0].get<double>(), v[1].get<double>()}
               : std::pair{0.0, 0.0};
  };
  std::this_thread::sleep_for(3s);  // past the tail frames of the first picture
  auto d0 = decoded();
  auto t0 = threadSeconds(world.AgentPID());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);
  auto t1 = threadSeconds(world.AgentPID());
  auto d1 = decoded();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double share = (threadsTotal(t1) - threadsTotal(t0)) / seconds * 100;
  std::printf(
      "still screen with a viewer, %.0f s: agent CPU %.2f%% of one core (aim %.2f%%); %.0f "
      "frames decoded, %.0f key frames\n",
      seconds, share, kStillAim, d1.first - d0.first, d1.second - d0.second);
  tovrin::bench::printThreadShares(t0, t1, seconds);

  Mouse mouse(world.X().display());
  std::vector<double> took;
  int missed = 0;
  for (int i = 0; i < 40; ++i) {
    // Somewhere else each time, on a screen at rest (past the cursor channel's tick).
    const int x = 100 + (i * 397) % (kWidth - 200), y = 100 + (i * 211) % (kHeight - 200);
    std::this_thread::sleep_for(400ms);
    auto ms = world.CursorShownAfter(x, y, [&] { mouse.Move(x, y); });
    if (ms) {
      took.push_back(*ms);
    } else {
      ++missed;
    }
  }
  if (took.empty()) {
    std::fprintf(stderr, "the page never drew the moved cursor\n");
    return 1;
  }
  std::printf(
      "pointer moved at the computer until the page draws it, %zu moves (%d missed): median "
      "%.1f ms, p95 %.1f ms, max %.1f ms (aim %.1f ms)\n",
      took.size(), missed, Percentile(took, 0.5), Percentile(took, 0.95), Percentile(took, 1),
      kPointerAim);
  return 0;
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  std::vector<std::string> programs{tovrin::rig::ProgramDir() + "/tovrin-local"};
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  for (const auto& program : programs) {
    for (bool icon : {false, true}) {
      std::printf("%-60s icon %-3s  %.3f ms CPU per s\n", program.c_str(), icon ? "on" : "off",
                  idleCPU(program, icon));
      std::fflush(stdout);
    }
  }
  return withViewer();
}
