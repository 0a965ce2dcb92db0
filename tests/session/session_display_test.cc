// The viewer surface on a connected session: the capture size follows the surface, the
// desktop follows a matched window on Xvnc and is restored after, Xvfb says it cannot,
// and "capture.status" and "measurement.status" tell the browser what is going on.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "connected_session.h"
#include "desktop/forwarding_desktop.h"

namespace tovrin::session {
namespace {

json quality(json fields) {
  json m = {{"type", "quality"}};
  m.update(fields);
  return m;
}

class DisplaySessionTest : public ConnectedSessionTest {
 protected:
  explicit DisplaySessionTest(const rig::XServerOptions& screen = rig::XServerOptions().Size(640,
                                                                                             480))
      : ConnectedSessionTest(screen) {
    takeVideo = true;
  }

  std::vector<json> statuses() { return peer->Received(kControl, "capture.status"); }
  // Waits for a capture status that satisfies want, among those that come after skip.
  // Measuring asks for one more status now and then (the host answers at most one request
  // in 900 ms): the size of the frames sent changes no status by itself.
  std::optional<json> status(const std::function<bool(const json&)>& want, std::size_t skip = 0,
                             bool measuring = false) {
    std::optional<json> found;
    until(
        [&] {
          if (measuring) peer->Send(kControl, json{{"type", "measurement.request"}});
          auto all = statuses();
          for (std::size_t i = skip; i < all.size(); ++i) {
            if (want(all[i])) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        15s);
    return found;
  }
  static bool screenIs(const json& s, int w, int h) {
    return s["selectedDisplay"]["width"] == w && s["selectedDisplay"]["height"] == h;
  }
  std::string xrandr() {
    auto r = rig::RunProcess({"xrandr", "--verbose"}, {x.DisplayEnv()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The server's modes as "name (id)".
  std::set<std::string> modes() {
    std::set<std::string> out;
    std::string text = xrandr();
    std::regex line(R"(\n  (\S+ \(0x[0-9a-f]+\)))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }
};

TEST_F(DisplaySessionTest, CaptureStatusAndMeasurementsOnAFixedScreen) {
  connect();
  // The first status comes when the control channel opens; then the capture runs.
  auto running = status([](const json& s) { return s["state"] == "running"; });
  ASSERT_TRUE(running);
  auto first = statuses().front();
  EXPECT_TRUE(screenIs(first, 640, 480)) << first;
  EXPECT_EQ(first["displayMode"], "mac");
  EXPECT_EQ(first["selectedDisplay"]["virtual"], false);
  EXPECT_EQ(first["selectedDisplay"]["bounds"],
            json({{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}));
  EXPECT_FALSE(first.contains("matchedDisplayUnavailable"));

  // Frames reach the encoder (in the stack, after "running" was said).
  ASSERT_TRUE(status([](const json& s) { return s["captureWidth"] == 640; }, 0, true));
  // Past the last reply and the 900 ms between replies, two requests together get one
  // reply, which a capture status precedes.
  std::this_thread::sleep_for(1500ms);
  auto replies = [&] { return peer->Received(kControl, "measurement.status"); };
  const std::size_t before = statuses().size(), answered = replies().size();
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "measurement.request"}}));
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "measurement.request"}}));
  ASSERT_TRUE(until([&] { return replies().size() == answered + 1; }));
  settle();
  EXPECT_EQ(replies().size(), answered + 1);
  EXPECT_GT(statuses().size(), before);
  json m = replies().back();
  for (const char* k : {"hostStatsAtMs",
                        "captureHealth",
                        "framesSubmitted",
                        "captureWidth",
                        "captureHeight",
                        "hostCaptureReceivedAtMs",
                        "capturePresentationTimeMs",
                        "hostSubmittedToEncoderAtMs",
                        "captureToEncoderQueueMs",
                        "lastCaptureAgeMs",
                        "encodeCompletedAtMs",
                        "frameSentAtMs",
                        "sourceWidth",
                        "sourceHeight",
                        "hostOS",
                        "hostArchitecture",
                        "agentVersion",
                        "encoderVersion",
                        "framesEncoded",
                        "totalEncodeTimeMs",
                        "totalPacketSendDelayMs",
                        "bytesSent"}) {
    EXPECT_TRUE(m.contains(k)) << k;
  }
  EXPECT_EQ(m["sourceWidth"], 640);
  EXPECT_EQ(m["captureWidth"], 640);
  EXPECT_EQ(m["captureHeight"], 480);
  EXPECT_GE(m["framesSubmitted"].get<int>(), 1);
  EXPECT_GE(m["framesEncoded"].get<int>(), m["framesSubmitted"].get<int>());
  EXPECT_GE(m["captureToEncoderQueueMs"].get<double>(), 0);
  EXPECT_LE(m["hostCaptureReceivedAtMs"].get<double>(),
            m["hostSubmittedToEncoderAtMs"].get<double>());
  EXPECT_GT(m["bytesSent"].get<double>(), 0) << m;
  EXPECT_TRUE(m["encoderVersion"].is_string() && !m["encoderVersion"].empty()) << m;
  EXPECT_TRUE(m["encodeCompletedAtMs"].is_null());

  // Xvfb cannot be resized: a matched window is told so, once.
  ASSERT_TRUE(peer->Send(kControl, quality({{"displayMode", "matched"},
                                            {"cssWidth", 800},
                                            {"cssHeight", 600},
                                            {"viewportWidth", 800},
                                            {"viewportHeight", 600}})));
  auto unsupported = status(
      [](const json& s) { return s.value("matchedDisplayUnavailable", json()) == "unsupported"; });
  ASSERT_TRUE(unsupported);
  EXPECT_TRUE(screenIs(*unsupported, 640, 480));
  EXPECT_EQ(desktop->Screen().Width, 640);
}

class VncSessionTest : public DisplaySessionTest {
 protected:
  VncSessionTest() : DisplaySessionTest(rig::XServerOptions().Vnc().Size(1024, 768)) {}
};

TEST_F(VncSessionTest, AMatchedWindowSizesTheDesktopAndLeavingRestoresIt) {
  const std::set<std::string> original = modes();
  surface = {{"width", 900}, {"height", 700},   {"displayMode", "matched"},
             {"dpr", 1},     {"cssWidth", 900}, {"cssHeight", 700}};
  connect();
  // Prepared before the offer: the offer says the matched size.
  auto offer = signalsOf("offer")[0];
  EXPECT_EQ(offer["hostCapabilities"]["display"], json({{"width", 900}, {"height", 700}}));
  EXPECT_NE(xrandr().find("current 900 x 700"), std::string::npos);

  // A burst of resizes: the desktop follows the last one only.
  std::size_t before = statuses().size();
  for (int w : {1000, 1100, 1280}) {
    ASSERT_TRUE(peer->Send(
        kControl,
        quality(
            {{"cssWidth", w}, {"cssHeight", 800}, {"viewportWidth", w}, {"viewportHeight", 800}})));
  }
  auto matched = status(
      [](const json& s) {
        return screenIs(s, 1280, 800) && s["captureWidth"] == 1280 && s["captureHeight"] == 800;
      },
      before, true);
  ASSERT_TRUE(matched) << statuses().back();
  EXPECT_EQ((*matched)["displayMode"], "matched");
  EXPECT_EQ((*matched)["selectedDisplay"]["name"], "Matched desktop");
  EXPECT_EQ((*matched)["selectedDisplay"]["virtual"], true);
  EXPECT_NE(xrandr().find("current 1280 x 800"), std::string::npos);
  auto all = statuses();
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_FALSE(screenIs(all[i], 1000, 800) || screenIs(all[i], 1100, 800)) << all[i];
  }

  // Leaving the mode restores the original layout, with no mode of ours left.
  before = statuses().size();
  ASSERT_TRUE(peer->Send(kControl, quality({{"displayMode", "mac"}})));
  auto restored = status(
      [](const json& s) { return screenIs(s, 1024, 768) && s["displayMode"] == "mac"; }, before);
  ASSERT_TRUE(restored) << statuses().back();
  EXPECT_NE(xrandr().find("current 1024 x 768"), std::string::npos);
  EXPECT_EQ(modes(), original);

  // Matched again, then the session ends: the desktop is restored too.
  ASSERT_TRUE(peer->Send(kControl, quality({{"displayMode", "matched"}})));
  ASSERT_TRUE(status([](const json& s) { return screenIs(s, 1280, 800); }, statuses().size()));
  loop.Call([&] { session->Stop(); });
  EXPECT_NE(xrandr().find("current 1024 x 768"), std::string::npos);
  EXPECT_EQ(modes(), original);
}

// The real Xvnc desktop, with its resizes counted and, when asked, failing: the seam where
// a resize the server refuses is made.
class CountedResizes : public desktop::testing::ForwardingDesktop {
 public:
  using ForwardingDesktop::ForwardingDesktop;
  std::atomic<int> resizes{0};
  std::atomic<bool> refuse{false};

  base::Status Resize(int w, int h) override {
    ++resizes;
    if (refuse) return base::Error("refused by the test");
    return real_->Resize(w, h);
  }
};

class CountedVncSessionTest : public VncSessionTest {
 protected:
  CountedVncSessionTest() {
    auto counted = std::make_unique<CountedResizes>(std::move(desktop));
    resizes = counted.get();
    desktop = std::move(counted);
  }
  CountedResizes* resizes = nullptr;
};

TEST_F(CountedVncSessionTest, ABurstResizesOnceAndAFailedResizeWaitsForAModeChange) {
  resizes->refuse = true;
  surface = {{"displayMode", "matched"}, {"cssWidth", 900}, {"cssHeight", 700}};
  connect();
  EXPECT_EQ(resizes->resizes, 1);
  EXPECT_EQ(signalsOf("offer")[0]["hostCapabilities"]["display"],
            json({{"width", 1024}, {"height", 768}}));
  ASSERT_TRUE(status([](const json& s) {
    return s.value("matchedDisplayUnavailable", json()) == "failed" && screenIs(s, 1024, 768);
  }));

  // Not tried again while the mode stays matched, whatever the size.
  resizes->refuse = false;
  ASSERT_TRUE(peer->Send(kControl, quality({{"cssWidth", 1000}, {"cssHeight", 700}})));
  std::this_thread::sleep_for(800ms);  // past the debounce
  settle();
  EXPECT_EQ(resizes->resizes, 1);

  // Leaving and coming back tries again; a burst of sizes resizes once, to the last.
  ASSERT_TRUE(peer->Send(kControl, quality({{"displayMode", "mac"}})));
  ASSERT_TRUE(peer->Send(kControl, quality({{"displayMode", "matched"}})));
  for (int w : {1100, 1200, 1280}) {
    ASSERT_TRUE(peer->Send(kControl, quality({{"cssWidth", w}, {"cssHeight", 800}})));
  }
  ASSERT_TRUE(status([](const json& s) { return screenIs(s, 1280, 800); }));
  EXPECT_EQ(resizes->resizes, 2);
}

class LargeScreenSessionTest : public DisplaySessionTest {
 protected:
  LargeScreenSessionTest() : DisplaySessionTest(rig::XServerOptions().Size(3840, 2160)) {}
};

TEST_F(LargeScreenSessionTest, AFourKScreenIsCapturedAtTheSurfacesSize) {
  surface = {{"width", 1280}, {"height", 800}, {"cssWidth", 1280}, {"cssHeight", 800}};
  connect();
  auto sized = status([](const json& s) { return s["captureWidth"] == 1280; }, 0, true);
  ASSERT_TRUE(sized) << (statuses().empty() ? json() : statuses().back());
  EXPECT_EQ((*sized)["captureHeight"], 720);
  EXPECT_TRUE(screenIs(*sized, 3840, 2160));

  // A larger window: a larger capture.
  std::size_t before = statuses().size();
  ASSERT_TRUE(peer->Send(kControl, quality({{"viewportWidth", 1920}, {"viewportHeight", 1200}})));
  auto larger = status([](const json& s) { return s["captureWidth"] == 1920; }, before, true);
  ASSERT_TRUE(larger) << statuses().back();
  EXPECT_EQ((*larger)["captureHeight"], 1080);
}

}  // namespace
}  // namespace tovrin::session
