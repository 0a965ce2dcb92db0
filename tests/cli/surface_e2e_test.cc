// The picture fits the browser: a 4K screen goes to a small window at the window's size,
// a matched window resizes an Xvnc desktop (and follows the window, and gives the desktop
// back), Xvfb says it cannot be matched, and the page hears "capture.status" and
// "measurement.status". One world for the suite: its own Xvfb is the 4K screen; the
// agent is moved to an Xvnc display for the matched cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include "rig/viewer_world_suite.h"
#include "rig/xserver.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A 4K screen: the picture is fitted to a much smaller window.
class SurfaceEndToEndTest : public rig::ViewerWorldSuite {
 protected:
  static void SetUpTestSuite() { SetUpWorld(3840, 2160); }

  json eval(const std::string& expr) { return world->Eval(expr).value("value", json()); }
  std::string page() { return eval("JSON.stringify(window.tovrinViewer)").dump(); }
  std::string received(const std::string& type) {
    return eval("JSON.stringify(window.tovrinViewer.received('" + type + "').slice(-3))").dump();
  }
  void viewport(int w, int h) {
    auto answer = world->Drive({{"cmd", "viewport"}, {"width", w}, {"height", h}});
    ASSERT_EQ(answer.value("ok", false), true) << answer;
  }
  void open() {
    ASSERT_TRUE(world->EndSession()) << page();
    ASSERT_TRUE(world->OpenViewer()) << page() << world->AgentLog();
    ASSERT_TRUE(world->Until("window.tovrinViewer.channels.includes('ma.control.v1')", 20s));
  }
  // The decoded video is this size.
  bool decodes(int w, int h, std::chrono::milliseconds timeout = 20s) {
    return world->Until("window.tovrinViewer.stats().then(s => s.frameWidth === " +
                            std::to_string(w) + " && s.frameHeight === " + std::to_string(h) + ")",
                        timeout);
  }
  std::string decoded() { return eval("window.tovrinViewer.stats()").dump(); }
  // Turns the page's "Match this window" switch on or off; the page then sends the window's
  // size with every resize, as it would for a person.
  bool match(bool on) {
    return world
        ->Eval(std::string("window.tovrinViewer.setMatched(") + (on ? "true" : "false") + ")")
        .value("ok", false);
  }
  int statuses() {
    json n = eval("window.tovrinViewer.received('capture.status').length");
    return n.is_number() ? n.get<int>() : 0;
  }
  // A capture status after the first skip ones that says this, by a condition on m.
  bool status(const std::string& condition, int skip = 0) {
    return world->Until("window.tovrinViewer.received('capture.status').slice(" +
                            std::to_string(skip) + ").some(m => " + condition + ")",
                        15s);
  }
  static std::string xrandr(const rig::XServer& x) {
    return rig::RunProcess({"xrandr", "--verbose"}, {x.DisplayEnv()}).out;
  }
  static std::set<std::string> modes(const rig::XServer& x) {
    std::set<std::string> out;
    std::string text = xrandr(x);
    std::regex line(R"(\n  (\S+ \(0x[0-9a-f]+\)))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }
};

TEST_F(SurfaceEndToEndTest, AFourKScreenGoesToASmallWindowAtTheWindowsSize) {
  ASSERT_NO_FATAL_FAILURE(viewport(1280, 800));
  ASSERT_NO_FATAL_FAILURE(open());
  // The page's surface is its screen, 1280 x 800 here: a 16:9 picture within it.
  ASSERT_TRUE(decodes(1280, 720)) << decoded() << page();
  ASSERT_TRUE(
      status("m.state === 'running' && m.selectedDisplay.width === 3840 && "
             "m.selectedDisplay.height === 2160 && m.displayMode === 'mac'"))
      << received("capture.status");

  ASSERT_TRUE(eval("window.tovrinViewer.send('ma.control.v1', {type: 'measurement.request'})") ==
              true);
  ASSERT_TRUE(world->Until("window.tovrinViewer.received('measurement.status').length > 0", 10s));
  json m = eval("window.tovrinViewer.received('measurement.status')[0]");
  EXPECT_EQ(m.value("sourceWidth", 0), 3840) << m;
  EXPECT_EQ(m.value("sourceHeight", 0), 2160) << m;
  EXPECT_EQ(m.value("captureWidth", 0), 1280) << m;
  EXPECT_EQ(m.value("captureHeight", 0), 720) << m;
  EXPECT_TRUE(m["captureHealth"] == "running" || m["captureHealth"] == "idle") << m;
  EXPECT_FALSE(m.value("hostOS", "").empty()) << m;
  EXPECT_FALSE(m.value("agentVersion", "").empty()) << m;
  EXPECT_GT(m.value("bytesSent", 0.0), 0) << m;
  EXPECT_GT(m.value("framesEncoded", 0), 0) << m;
  EXPECT_TRUE(m.contains("lastCaptureAgeMs") && m["encodeCompletedAtMs"].is_null()) << m;

  // Xvfb cannot follow the window: the computer says so, and the page tells the person
  // instead of asking.
  ASSERT_TRUE(match(true));
  EXPECT_TRUE(
      world->Until("window.tovrinViewer.view.matchedUnavailable === 'unsupported' && "
                   "window.tovrinViewer.view.banner.includes(\"can't be resized\")",
                   10s))
      << eval("JSON.stringify(window.tovrinViewer.view)");
  // The browser keeps the switch: the next session asks for a matched desktop from its
  // start, and the computer answers that it has none.
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(status("m.matchedDisplayUnavailable === 'unsupported'"))
      << received("capture.status");
  EXPECT_NE(xrandr(world->X()).find("current 3840 x 2160"), std::string::npos);
  ASSERT_TRUE(match(false));
}

TEST_F(SurfaceEndToEndTest, AMatchedWindowResizesXvncFollowsTheWindowAndGivesItBack) {
  rig::XServer vnc(rig::XServerOptions().Vnc().Size(1024, 768));
  const std::set<std::string> original = modes(vnc);
  world->RestartAgent(vnc.display());
  ASSERT_NO_FATAL_FAILURE(viewport(1280, 800));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(eval("innerWidth === 1280 && innerHeight === 800 && devicePixelRatio === 1") == true);

  int before = statuses();
  ASSERT_TRUE(match(true));
  ASSERT_TRUE(
      status("m.displayMode === 'matched' && m.selectedDisplay.width === 1280 && "
             "m.selectedDisplay.height === 800",
             before))
      << received("capture.status") << world->AgentLog();
  EXPECT_NE(xrandr(vnc).find("current 1280 x 800"), std::string::npos) << xrandr(vnc);
  ASSERT_TRUE(decodes(1280, 800)) << decoded();

  // The window is resized twice in a row; the desktop follows the last size only.
  before = statuses();
  ASSERT_NO_FATAL_FAILURE(viewport(1100, 750));
  ASSERT_NO_FATAL_FAILURE(viewport(1000, 700));
  ASSERT_TRUE(
      status("m.selectedDisplay.width === 1000 && m.selectedDisplay.height === 700", before))
      << received("capture.status");
  EXPECT_NE(xrandr(vnc).find("current 1000 x 700"), std::string::npos);
  EXPECT_EQ(eval("window.tovrinViewer.received('capture.status').slice(" + std::to_string(before) +
                 ").some(m => m.selectedDisplay.width === 1100)"),
            false)
      << received("capture.status");
  ASSERT_TRUE(decodes(1000, 700)) << decoded();

  // Leaving the mode gives the desktop its own layout back, with no mode of ours left.
  before = statuses();
  ASSERT_TRUE(match(false));
  ASSERT_TRUE(status("m.displayMode === 'mac' && m.selectedDisplay.width === 1024", before))
      << received("capture.status");
  EXPECT_NE(xrandr(vnc).find("current 1024 x 768"), std::string::npos);
  EXPECT_EQ(modes(vnc), original);
  world->Command({"disconnect"});
  world->RestartAgent();
}

// A relay blocked longer than the 4 s after which the connection counts as broken, and
// shorter than the 8 s after which the session ends: the session recovers. Back as soon as
// the host says the connection broke, it comes back (by itself, unless that takes longer
// than the 2 s before the host restarts ICE); blocked until the host has restarted ICE, it
// comes back on the new credentials.
TEST_F(SurfaceEndToEndTest, ABlockedRelayRecoversByItselfOrWithAnIceRestart) {
  ASSERT_NO_FATAL_FAILURE(viewport(1280, 800));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(decodes(1280, 720)) << decoded();
  auto signals = [&](const char* type) {
    json v = world->Drive({{"cmd", "signals"}, {"type", type}}).value("value", json::array());
    return v.is_array() ? v : json::array();
  };
  pid_t turn = world->TurnPID();
  ASSERT_GT(turn, 0);
  // A live picture: a change on the screen is decoded.
  auto pictureShows = [&](const char* colour, const char* test) {
    rig::RunProcess({"/usr/bin/xsetroot", "-solid", colour}, {world->X().DisplayEnv()});
    return world->Until(std::string("window.tovrinViewer.pixel(640, 360).then(p => ") + test + ")",
                        15s);
  };

  // The page's own state need not leave "live" (its connection may not notice), so the
  // host's messages tell: recovering, then started again.
  auto startedAgain = [&](std::size_t before) {
    return rig::Eventually([&] { return signals("session.started").size() > before; }, 15s);
  };
  std::size_t recovering = signals("session.recovering").size();
  std::size_t started = signals("session.started").size();
  kill(turn, SIGSTOP);
  // Blocked until the host says the connection broke (about 4 s, later on a busy machine),
  // and never as long as the 8 s after which the session would end.
  bool broke =
      rig::Eventually([&] { return signals("session.recovering").size() > recovering; }, 7s);
  kill(turn, SIGCONT);
  ASSERT_TRUE(broke) << world->AgentLog();
  ASSERT_TRUE(startedAgain(started)) << page();
  EXPECT_TRUE(pictureShows("#ff0000", "p[0] > 200 && p[2] < 60")) << decoded();

  std::size_t offers = signals("offer").size();
  recovering = signals("session.recovering").size();
  started = signals("session.started").size();
  kill(turn, SIGSTOP);
  bool restarted = rig::Eventually([&] { return signals("offer").size() > offers; }, 10s);
  kill(turn, SIGCONT);
  ASSERT_TRUE(restarted) << world->AgentLog();
  EXPECT_GT(signals("session.recovering").size(), recovering);
  EXPECT_EQ(signals("offer").back().value("restart", false), true) << signals("offer").back();
  ASSERT_TRUE(startedAgain(started)) << page();
  EXPECT_TRUE(pictureShows("#0000ff", "p[2] > 200 && p[0] < 60")) << decoded();
  EXPECT_EQ(world->AgentLog().find("media-timeout"), std::string::npos) << world->AgentLog();
}

}  // namespace
}  // namespace tovrin::cli
