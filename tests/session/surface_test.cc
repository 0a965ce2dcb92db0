#include "session/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/measurement.h"

namespace tovrin::session {
namespace {

using nlohmann::json;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ParseSurfaceTest, ClampsUntrustedValues) {
  const ViewerSurface defaults;
  struct Case {
    json value;
    ViewerSurface want;
  } cases[] = {
      {json(), defaults},
      {json::array({1, 2}), defaults},
      {json("matched"), defaults},
      {json::object(), defaults},
      {{{"width", 1.5}}, defaults},
      {{{"width", 5000}, {"height", 9000}}, {3840, 2400}},
      {{{"width", 1919.9}, {"height", 1079.99}}, {1919, 1079}},
      {{{"width", 2}, {"height", 2}}, {2, 2}},
      {{{"width", -100}, {"height", 0}}, defaults},
      {{{"width", "1280"}, {"height", true}}, defaults},
      {{{"width", 1e300}, {"height", -1e300}}, {3840, 1600}},
      {{{"width", kNaN}, {"height", kInf}}, defaults},
      {{{"cssWidth", 1919.5}, {"cssHeight", 0.5}}, {.CSSWidth = 1920}},
      {{{"cssWidth", 1e9}, {"cssHeight", 1.49}}, {.CSSWidth = 16384, .CSSHeight = 1}},
      {{{"cssWidth", "800"}, {"cssHeight", -3}}, defaults},
      {{{"dpr", 0}}, defaults},
      {{{"dpr", -1}}, defaults},
      {{{"dpr", 9}}, defaults},
      {{{"dpr", "2"}}, defaults},
      {{{"dpr", kNaN}}, defaults},
      {{{"dpr", 8}}, {.DevicePixelRatio = 8}},
      {{{"dpr", 0.25}}, {.DevicePixelRatio = 0.25}},
      {{{"fitMode", "Fill"}}, {.Fit = "Fill"}},
      {{{"fitMode", "100%"}}, {.Fit = "100%"}},
      {{{"fitMode", "fill"}}, defaults},
      {{{"fitMode", 1}}, defaults},
      {{{"displayMode", "matched"}}, {.Display = "matched"}},
      {{{"displayMode", "Matched"}}, defaults},
      {{{"displayMode", json::array({"matched"})}}, defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSurface(c.value), c.want) << c.value.dump();
  }
}

TEST(ViewerSurfaceTest, MatchedFollowsCSSSize) {
  struct Case {
    ViewerSurface surface;
    std::optional<MatchedGeometry> want;
  } cases[] = {
      {{.Display = "matched", .CSSWidth = 1920, .CSSHeight = 1080, .DevicePixelRatio = 2},
       MatchedGeometry{1920, 1080}},
      {{.Display = "matched", .CSSWidth = 1920, .CSSHeight = 1080, .DevicePixelRatio = 0.5},
       MatchedGeometry{960, 540}},
      {{.Display = "matched", .CSSWidth = 300, .CSSHeight = 200}, MatchedGeometry{640, 400}},
      {{.Display = "matched", .CSSWidth = 5000, .CSSHeight = 3000}, MatchedGeometry{3840, 2400}},
      {{.Display = "matched", .CSSWidth = 1001, .CSSHeight = 601}, MatchedGeometry{1000, 600}},
      {{.Display = "matched", .CSSWidth = 1280, .CSSHeight = 0}, std::nullopt},
      {{.Display = "mac", .CSSWidth = 1280, .CSSHeight = 800}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.surface.Matched(), c.want) << c.surface.CSSWidth << "x" << c.surface.CSSHeight;
  }
}

TEST(ViewerSurfaceTest, CaptureDimensions) {
  struct Case {
    ViewerSurface surface;
    int screenW, screenH, largestW, largestH;
    double scale;
    StreamDimensions want;
  } cases[] = {
      {{1920, 1080}, 3840, 2160, 3840, 2400, 1, {1920, 1080}},
      {{1920, 1080, "100%"}, 3840, 2160, 3840, 2400, 1, {3840, 2160}},
      {{1920, 1080}, 3840, 2160, 1280, 720, 1, {1280, 720}},
      {{1280, 800}, 3840, 2160, 3840, 2400, 1, {1280, 720}},
      {{1280, 800, "Fill"}, 3840, 2160, 3840, 2400, 1, {1422, 800}},
      {{1920, 1080}, 1280, 800, 3840, 2400, 1, {1280, 800}},  // never enlarged
      {{1920, 1080}, 3840, 2160, 3840, 2400, 0.5, {960, 540}},
      {{1920, 1080}, 3840, 2160, 3840, 2400, 7, {1920, 1080}},
      {{1920, 1080}, 3840, 2160, 3840, 2400, -1, {2, 2}},
      {{1920, 1080}, 3840, 2160, 3840, 2400, kNaN, {2, 2}},
      {{1920, 1080}, 0, 2160, 3840, 2400, 1, {2, 2}},
      {{1920, 1080}, -5, -5, 3840, 2400, 1, {2, 2}},
      {{2, 2}, 3841, 2161, 3840, 2400, 1, {2, 2}},
      {{1920, 1080}, 1921, 1081, 3840, 2400, 1, {1918, 1080}},  // rounded down to even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.surface.CaptureDimensions(c.screenW, c.screenH, c.largestW, c.largestH, c.scale),
              c.want)
        << c.surface.Width << "x" << c.surface.Height << " " << c.surface.Fit << " on " << c.screenW
        << "x" << c.screenH << " scale " << c.scale;
  }
}

TEST(ViewerSurfaceTest, QualityMessageRecords) {
  const ViewerSurface current{1280, 800, "Fill", "matched", 1280, 800, 1};
  struct Case {
    const char* name;
    std::optional<double> width, height;
    std::optional<json> display, cssWidth, cssHeight, dpr;
    ViewerSurface want;
  } cases[] = {
      {"nothing keeps all", {}, {}, {}, {}, {}, {}, current},
      {"sides", 1600, 900, {}, {}, {}, {}, {1600, 900, "Fill", "matched", 1280, 800, 1}},
      {"too small keeps", 1.5, -4, {}, {}, {}, {}, current},
      {"not finite keeps", kNaN, kInf, {}, {}, {}, {}, current},
      {"huge caps", 5000, 1e300, {}, {}, {}, {}, {3840, 2400, "Fill", "matched", 1280, 800, 1}},
      {"mode off", {}, {}, json("mac"), {}, {}, {}, {1280, 800, "Fill", "mac", 1280, 800, 1}},
      {"mode of wrong type", {}, {}, json(1), {}, {}, {}, {1280, 800, "Fill", "mac", 1280, 800, 1}},
      {"css replaced",
       {},
       {},
       {},
       json(1000.4),
       json("x"),
       {},
       {1280, 800, "Fill", "matched", 1000, 0, 1}},
      {"ratio replaced", {}, {}, {}, {}, {}, json(2), {1280, 800, "Fill", "matched", 1280, 800, 2}},
      {"ratio absurd", {}, {}, {}, {}, {}, json(100), {1280, 800, "Fill", "matched", 1280, 800, 1}},
  };
  for (const auto& c : cases) {
    json record =
        SurfaceRecord(current, c.width, c.height, c.display, c.cssWidth, c.cssHeight, c.dpr);
    EXPECT_EQ(ParseSurface(record), c.want) << c.name;
  }
}

TEST(ViewerSurfaceTest, TargetDimensions) {
  const ViewerSurface window{1280, 800};
  const ViewerSurface matched{2560, 1600, "100%", "matched", 1280, 800, 2};
  struct Case {
    const char* name;
    ViewerSurface surface;
    desktop::Screen screen;
    bool reduced;
    StreamDimensions want;
  } cases[] = {
      {"unknown screen", window, {0, 0, "", false}, false, {1920, 1080}},
      {"4K to a small window", window, {3840, 2160, "", false}, false, {1280, 720}},
      {"reduced size", {2560, 1600}, {3840, 2160, "", false}, true, {1280, 720}},
      {"small screen whole", window, {1024, 768, "", false}, false, {1024, 768}},
      // A matched desktop of 1280x800 at ratio 2 goes out whole, whatever the fit mode.
      {"matched", matched, {1280, 800, "VNC-0", true}, false, {1280, 800}},
      {"matched at another size", matched, {3840, 2400, "VNC-0", true}, false, {2560, 1600}},
      {"not matched yet", matched, {3840, 2160, "VNC-0", false}, false, {3840, 2160}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetDimensions(c.surface, c.screen, c.reduced), c.want) << c.name;
  }
}

TEST(CaptureStatusTest, DescribesTheScreen) {
  CaptureStatus status;
  status.State = Health::kRunning;
  status.Screen = {1920, 1080, "VNC-0", false};
  status.CaptureWidth = 1280;
  status.CaptureHeight = 720;
  status.MatchedWanted = true;
  status.MatchedUnavailable = MatchedUnavailable::failed;
  json m = CaptureStatusMessage(status);
  EXPECT_EQ(m["type"], "capture.status");
  EXPECT_EQ(m["state"], "running");
  EXPECT_EQ(m["captureWidth"], 1280);
  EXPECT_EQ(m["displayMode"], "mac");
  EXPECT_EQ(m["matchedDisplayUnavailable"], "failed");
  EXPECT_EQ(m["selectedDisplay"],
            json::parse(R"({"id":0,"name":"VNC-0","width":1920,"height":1080,"scale":1,
              "isMain":true,"rotation":0,"virtual":false,
              "bounds":{"x":0,"y":0,"width":1920,"height":1080}})"));

  // Matched: the reason is not shown, and the display is the virtual one.
  status.Screen = {1280, 800, "VNC-0", true};
  m = CaptureStatusMessage(status);
  EXPECT_EQ(m["displayMode"], "matched");
  EXPECT_EQ(m["selectedDisplay"]["name"], "Matched desktop");
  EXPECT_EQ(m["selectedDisplay"]["virtual"], true);
  EXPECT_FALSE(m.contains("matchedDisplayUnavailable"));

  // Not asked for: no reason either; an unnamed screen is "Screen".
  status.State = Health::kStarting;
  status.Screen = {1024, 768, "", false};
  status.CaptureWidth = status.CaptureHeight = nullptr;
  status.MatchedWanted = false;
  status.MatchedUnavailable = MatchedUnavailable::unsupported;
  m = CaptureStatusMessage(status);
  EXPECT_EQ(m["selectedDisplay"]["name"], "Screen");
  EXPECT_TRUE(m["captureWidth"].is_null());
  EXPECT_FALSE(m.contains("matchedDisplayUnavailable"));
}

TEST(MeasurementTest, SnapshotBeforeAndAfterFrames) {
  using namespace std::chrono_literals;
  const auto origin = Measurement::Clock::time_point(100s);
  Measurement m(origin);
  json before = m.snapshot(origin + 1500us);
  EXPECT_EQ(before["hostStatsAtMs"], 1.5);
  EXPECT_EQ(before["captureHealth"], "starting");
  EXPECT_EQ(before["framesSubmitted"], 0);
  for (const char* k :
       {"captureWidth", "captureHeight", "hostCaptureReceivedAtMs", "capturePresentationTimeMs",
        "hostSubmittedToEncoderAtMs", "captureToEncoderQueueMs", "lastCaptureAgeMs",
        "encodeCompletedAtMs", "frameSentAtMs"}) {
    ASSERT_TRUE(before.contains(k)) << k;
    EXPECT_TRUE(before[k].is_null()) << k;
  }

  m.setHealth(Health::kRunning);
  m.submitted(origin + 10ms, origin + 12345us, 1280, 720);
  m.submitted(origin + 20ms, origin + 22ms + 999ns, 1280, 800);
  json after = m.snapshot(origin + 25ms);
  EXPECT_EQ(after["captureHealth"], "running");
  EXPECT_EQ(after["framesSubmitted"], 2);
  EXPECT_EQ(after["captureWidth"], 1280);
  EXPECT_EQ(after["captureHeight"], 800);
  EXPECT_EQ(after["hostCaptureReceivedAtMs"], 20.0);
  EXPECT_EQ(after["capturePresentationTimeMs"], 20.0);
  EXPECT_EQ(after["hostSubmittedToEncoderAtMs"], 22.0);  // whole microseconds
  EXPECT_EQ(after["captureToEncoderQueueMs"], 2.0);
  EXPECT_EQ(after["lastCaptureAgeMs"], 5.0);
  EXPECT_TRUE(after["encodeCompletedAtMs"].is_null());
  // A clock read before the capture never gives a negative age.
  EXPECT_EQ(m.snapshot(origin + 19ms)["lastCaptureAgeMs"], 0.0);

  m.setHealth(Health::kFailed);
  m.setHealth(Health::kRunning);
  EXPECT_EQ(m.snapshot(origin)["captureHealth"], "failed");
}

}  // namespace
}  // namespace tovrin::session
