// A browser sees this computer's screen: Xvfb, coturn, the local service, the agent
// added through the service, and headless Chromium opening the viewer page, all in a
// private network. One world for the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "rig/viewer_world_suite.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The agent's threads by name, sorted.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = rig::ReadText(t.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The agent's threads once they have stayed the same for a second: threads of an
// ended session may still be on their way out for a moment.
std::vector<std::string> settledThreads(pid_t pid) {
  auto last = threadNames(pid);
  auto stillSince = std::chrono::steady_clock::now();
  auto end = stillSince + 15s;
  while (std::chrono::steady_clock::now() - stillSince < 1s &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    auto now = threadNames(pid);
    if (now != last) stillSince = std::chrono::steady_clock::now();
    last = std::move(now);
  }
  return last;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A 128x128 bitmap of random bits, another one for each seed.
std::string noiseBitmap(unsigned seed) {
  std::mt19937 random(seed);
  std::string out = "#define n_width 128\n#define n_height 128\nstatic unsigned char n_bits[] = {";
  for (int i = 0; i < 128 * 128 / 8; ++i) {
    char byte[8];
    // The reader wants the bytes on lines of their own.
    std::snprintf(byte, sizeof byte, "%s0x%02x", i % 16 ? "," : (i ? ",\n" : "\n"),
                  static_cast<unsigned>(random() & 0xff));
    out += byte;
  }
  return out + "};\n";
}

class SessionEndToEndTest : public rig::ViewerWorldSuite {
 protected:
  // The picture is sent at the size the page shows it: a window whose stage, below the
  // toolbar, holds the whole 1280 x 720 screen gets it at its own size.
  static void SetUpTestSuite() {
    ViewerWorldSuite::SetUpTestSuite();
    if (world) world->Drive({{"cmd", "viewport"}, {"width", 1280}, {"height", 800}});
  }
  std::string ended() { return world->Eval("JSON.stringify(window.tovrinViewer.ended)").dump(); }
  bool endedWith(const std::string& text) {
    return world->Until("window.tovrinViewer.state === 'ended'", 40s) &&
           ended().find(text) != std::string::npos;
  }
  void setRoot(const char* colour) {
    rig::RunProcess({"/usr/bin/xsetroot", "-solid", colour}, {world->X().DisplayEnv()});
  }
};

TEST_F(SessionEndToEndTest, TheBrowserDecodesTheScreenAndSeesItChange) {
  ASSERT_TRUE(world->OpenViewer())
      << world->Eval("JSON.stringify(window.tovrinViewer)") << world->AgentLog();
  EXPECT_TRUE(
      world->Until("window.tovrinViewer.stats().then(s => s.framesDecoded > 0 && "
                   "s.frameWidth === 1280 && s.frameHeight === 720)",
                   20s))
      << world->Eval("window.tovrinViewer.stats()");
  // Points away from the middle, where the pointer is drawn into the picture.
  EXPECT_TRUE(rig::Eventually([&] {
    return rig::NearColour(world->Pixel(200, 150), {0, 255, 0});
  })) << json(world->Pixel(200, 150)).dump();

  setRoot("#ff0000");
  EXPECT_TRUE(rig::Eventually([&] {
    return rig::NearColour(world->Pixel(1000, 200), {255, 0, 0});
  })) << json(world->Pixel(1000, 200)).dump();
  setRoot("#0000ff");
  EXPECT_TRUE(rig::Eventually([&] {
    return rig::NearColour(world->Pixel(100, 600), {0, 0, 255});
  })) << json(world->Pixel(100, 600)).dump();

  auto status = world->Command({"status"});
  EXPECT_NE(status.out.find(std::string(rig::ViewerWorld::kEmail) +
                            " is viewing and controlling this computer"),
            std::string::npos)
      << status.out;
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

TEST_F(SessionEndToEndTest, AStillScreenMakesTheBrowserAskForNoKeyFrame) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  auto counts = [&] {
    return world
        ->Eval(
            "Promise.all([window.tovrinViewer.stats(), "
            "window.tovrinViewer.requestKeyFrameCount()]).then(([s, asked]) => "
            "JSON.stringify([s.keyFramesDecoded, asked]))")
        .value("value", "");
  };
  ASSERT_TRUE(world->Until("window.tovrinViewer.stats().then(s => s.keyFramesDecoded >= 1)", 20s));
  std::this_thread::sleep_for(2s);  // the tail frames of the first picture
  auto before = counts();
  // A browser that gets no frame for 3 s asks for a key frame; the still picture is
  // repeated before that.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(counts(), before);
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

TEST_F(SessionEndToEndTest, QualityWishesAreAppliedAndAnnounced) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  auto quality = [&] { return world->Eval("JSON.stringify(window.tovrinViewer.quality)").dump(); };
  ASSERT_TRUE(world->Until("window.tovrinViewer.setQuality('Safe')", 20s));
  EXPECT_TRUE(
      world->Until("(q => q && q.mode === 'safe' && q.state === 'manual' && "
                   "q.reason === 'Safe selected' && q.fps === 15 && q.bitrate === 2500000 "
                   "&& q.width === 1280 && q.height === 720 && q.constraint === 'none' && "
                   "q.encoderCodec === 'VP9')(window.tovrinViewer.quality)",
                   10s))
      << quality();

  // Hidden: the host says so and stops sending; shown again, it starts in "text".
  ASSERT_TRUE(world->Until("window.tovrinViewer.setQuality('auto', false)", 5s));
  EXPECT_TRUE(
      world->Until("(q => q && q.state === 'paused' && q.reason === 'viewer hidden' && "
                   "q.fps === 0 && q.width === 0)(window.tovrinViewer.quality)",
                   10s))
      << quality();
  ASSERT_TRUE(world->Until("window.tovrinViewer.setQuality('auto', true)", 5s));
  EXPECT_TRUE(
      world->Until("(q => q && q.mode === 'auto' && q.state === 'text' && q.fps === 30)"
                   "(window.tovrinViewer.quality)",
                   10s))
      << quality();
  // With nothing happening, the automatic state settles two seconds later.
  EXPECT_TRUE(
      world->Until("(q => q && q.state === 'idle' && q.reason === 'screen stable')"
                   "(window.tovrinViewer.quality)",
                   10s))
      << quality();
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

TEST_F(SessionEndToEndTest, ABrowserThatLostPicturesGetsAKeyFrame) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  ASSERT_TRUE(world->Until("window.tovrinViewer.stats().then(s => s.keyFramesDecoded >= 1)", 20s));
  auto number = [&](const std::string& expr) {
    auto v = world->Eval(expr).value("value", json());
    return v.is_number() ? v.get<double>() : -1.0;
  };
  double keys = number("window.tovrinViewer.stats().then(s => s.keyFramesDecoded)");
  double asked = number("window.tovrinViewer.requestKeyFrameCount()");
  // The relay stalls while the whole screen keeps changing to noise no frame can
  // predict: its socket overflows and pictures are lost for good, so the browser asks
  // for a key frame.
  rig::TempDir tiles;
  auto noise = [&](int i) {
    std::string path = tiles / ("noise" + std::to_string(i) + ".xbm");
    rig::WriteText(path, noiseBitmap(i));
    auto set = rig::RunProcess({"/usr/bin/xsetroot", "-bitmap", path}, {world->X().DisplayEnv()});
    ASSERT_EQ(set.status, 0) << set.err;
  };
  // Three seconds: longer than the sender keeps packets for resending. The connection's
  // checks, every second, may or may not count it as broken, depending on where the stall
  // falls between them; either way the session must come back live.
  kill(world->TurnPID(), SIGSTOP);
  for (int i = 0; i < 30; ++i) {
    noise(i);
    std::this_thread::sleep_for(100ms);
  }
  kill(world->TurnPID(), SIGCONT);
  for (int i = 30; i < 40; ++i) {
    noise(i);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rig::Eventually(
      [&] { return number("window.tovrinViewer.requestKeyFrameCount()") > asked; }, 10s));
  EXPECT_TRUE(rig::Eventually(
      [&] { return number("window.tovrinViewer.stats().then(s => s.keyFramesDecoded)") > keys; },
      10s))
      << world->Eval("window.tovrinViewer.stats()");
  EXPECT_TRUE(world->Until("window.tovrinViewer.state === 'live'", 20s))
      << world->Eval("window.tovrinViewer.state");
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

TEST_F(SessionEndToEndTest, PausingEndsTheSessionAndItsThreadsGo) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  EXPECT_TRUE(has(threadNames(world->AgentPID()), "tovrin-video"));
  world->Command({"pause"});
  EXPECT_TRUE(endedWith("session.paused")) << ended() << world->AgentLog();
  EXPECT_TRUE(
      rig::Eventually([&] { return !has(threadNames(world->AgentPID()), "tovrin-video"); }));
  world->Command({"resume"});

  // Another session and its end leave exactly the threads there were before it.
  auto before = settledThreads(world->AgentPID());
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
  EXPECT_TRUE(rig::Eventually([&] { return threadNames(world->AgentPID()) == before; }, 15s))
      << "now: " << joined(threadNames(world->AgentPID())) << "\nbefore: " << joined(before);
}

TEST_F(SessionEndToEndTest, ARelayBlockedForMoreThanEightSecondsEndsWithMediaTimeout) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  pid_t turn = world->TurnPID();
  ASSERT_GT(turn, 0);
  kill(turn, SIGSTOP);
  bool timedOut = endedWith("media-timeout");
  kill(turn, SIGCONT);
  EXPECT_TRUE(timedOut) << ended() << world->AgentLog();
  EXPECT_NE(world->AgentLog().find("media stayed disconnected for 8 seconds"), std::string::npos);
}

// The X server dies under a session: the session ends as the desktop going away, the agent
// stays up and says so, and finds a server started again on the same display by itself.
TEST_F(SessionEndToEndTest, AnXServerThatDiesEndsTheSessionAndOneStartedAgainIsFound) {
  auto x = std::make_unique<rig::XServer>();
  const std::string display = x->display();
  world->RestartAgent(display);
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  // Each time the agent opens a display, its log says so.
  auto opened = [&] {
    std::string log = world->AgentLog();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("desktop: session=x11", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  const int before = opened();
  x->Kill();
  EXPECT_TRUE(endedWith("capture-stopped")) << ended() << world->AgentLog();
  auto gone = world->Command({"status"});
  EXPECT_EQ(gone.status, 0);
  // Whichever notices first, the session's capture or the agent's look at its desktop, the
  // status says the desktop went.
  EXPECT_TRUE(gone.out.find("Tovrin couldn't show this computer's screen.") != std::string::npos ||
              gone.out.find("The desktop this computer was showing went away") != std::string::npos)
      << gone.out;

  x = std::make_unique<rig::XServer>(rig::XServerOptions().On(display));
  EXPECT_TRUE(rig::Eventually([&] { return opened() > before; }, 40s)) << world->AgentLog();
  EXPECT_TRUE(world->OpenViewer()) << world->AgentLog();
  world->Command({"disconnect"});
  world->RestartAgent();
}

// The agent killed under a session and started again: the browser hears that the computer
// went offline, and the agent comes back with its key and settings, ready for a new session.
TEST_F(SessionEndToEndTest, AnAgentKilledUnderASessionComesBackWithItsKeyAndSettings) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  const std::string settingsFile = world->Home() + "/config/tovrin-local/settings.json";
  const std::string settings = rig::ReadText(settingsFile);
  ASSERT_FALSE(settings.empty());
  ASSERT_EQ(kill(world->AgentPID(), SIGKILL), 0);
  EXPECT_TRUE(endedWith("host-offline")) << ended();
  // Back online only with the key it had.
  ASSERT_NO_THROW(world->RestartAgent());
  EXPECT_EQ(rig::ReadText(settingsFile), settings);
  EXPECT_TRUE(world->OpenViewer()) << world->AgentLog();
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

// The service crashes under a session and comes back on the same database: the agent is
// online again once it can dial, and a new session works.
TEST_F(SessionEndToEndTest, TheServiceKilledUnderASessionComesBackForANewOne) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  auto offline = [&] {
    return world->Command({"status"}).out.find("Reachable from your browser") == std::string::npos;
  };
  world->Service().Kill();
  EXPECT_TRUE(rig::Eventually(offline, 20s)) << world->Command({"status"}).out;
  world->Service().Restart();
  const auto back = std::chrono::steady_clock::now();
  // The agent is online once the new service hears it (its status shows the old session
  // until the browser's side of it times out).
  EXPECT_TRUE(rig::Eventually(
      [&] { return world->Service().Log().find(" connected") != std::string::npos; }, 30s))
      << world->AgentLog();
  // How long the agent took to dial again, for the record (the machine's load sets it).
  RecordProperty("online_after_restart_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - back)
                                      .count()));
  EXPECT_TRUE(rig::Eventually([&] { return !offline(); }, 30s))
      << world->Command({"status"}).out << world->AgentLog();
  EXPECT_TRUE(world->OpenViewer()) << world->AgentLog() << world->Service().Log();
  world->Command({"disconnect"});
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended();
}

// coturn hears the TURN secret from a file: a command line is there for every local user.
TEST_F(SessionEndToEndTest, TheRelaySecretIsOnNoCommandLine) {
  std::string commandLine = rig::ReadText("/proc/" + std::to_string(world->TurnPID()) + "/cmdline");
  ASSERT_FALSE(commandLine.empty());
  EXPECT_EQ(commandLine.find("secret"), std::string::npos) << commandLine;
}

// The computer taken off the account (the next case's reset adds it again): the browser's
// session ends as stopped by the host, before the agent's connection closes (which the
// service would report to the browser as the host going offline).
TEST_F(SessionEndToEndTest, RemovingTheComputerEndsTheSessionFirst) {
  ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
  auto removed = world->Command({"remove"});
  EXPECT_NE(removed.out.find("Removed."), std::string::npos) << removed.out << removed.err;
  EXPECT_TRUE(endedWith("session.hostStopped")) << ended() << world->AgentLog();
  EXPECT_EQ(world->AgentLog().find("signaling-timeout"), std::string::npos) << world->AgentLog();
}

}  // namespace
}  // namespace tovrin::cli
