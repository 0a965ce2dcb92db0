// The viewer display with a desktop that records its resizes, the test's loop, and
// channels that record the capture status.
#include "session/viewer_display.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"

namespace tovrin::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Done = std::vector<std::string>;

const json kMatched = {{"displayMode", "matched"}, {"cssWidth", 1280}, {"cssHeight", 800}};

QualityMessage displayMode(const char* mode) {
  QualityMessage m;
  m.DisplayMode = mode;
  return m;
}

class ViewerDisplayTest : public ::testing::Test {
 protected:
  std::unique_ptr<ViewerDisplay> make(const json& surface, bool resizable) {
    desktop->resizable = resizable;
    ViewerDisplay::Seams seams;
    seams.captureStarted = [this] { return started; };
    seams.keyframe = [this] { ++keyframes; };
    seams.after = [this](std::chrono::nanoseconds d, std::function<void()> f) {
      return loop.After(std::chrono::duration_cast<base::Loop::Duration>(d), std::move(f));
    };
    seams.measure = std::make_shared<Measurement>(Measurement::Clock::now());
    return std::make_unique<ViewerDisplay>(desktop, channels, surface, resizable, std::move(seams));
  }
  std::vector<json> statuses() const { return channels.Of(Channel::control, "capture.status"); }

  rig::FakeLoop loop;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  RecordingChannels channels;
  bool started = true;
  int keyframes = 0;
};

TEST_F(ViewerDisplayTest, AMatchedSurfaceSizesTheDesktopUntilTheEnd) {
  auto display = make(kMatched, true);
  display->Prepare();
  EXPECT_EQ(desktop->Done(), Done{"resize 1280x800"});
  EXPECT_EQ(display->Screen().Width, 1280);
  display->SendStatus();
  EXPECT_EQ(statuses().back()["displayMode"], "matched");
  // Already that size: nothing to do.
  display->Reconcile();
  EXPECT_EQ(desktop->Done(), Done{});
  display->Stop();
  EXPECT_EQ(desktop->Done(), Done{"restore"});
}

TEST_F(ViewerDisplayTest, ADesktopThatCannotResizeSaysSoOnce) {
  auto display = make(kMatched, false);
  display->Prepare();
  display->SendStatus();
  EXPECT_EQ(statuses().back()["matchedDisplayUnavailable"], "unsupported");
  display->Reconcile();
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(desktop->Done(), Done{});
}

TEST_F(ViewerDisplayTest, ResizesFollowTheSurfaceAfterTheBurst) {
  auto display = make(json::object(), true);
  display->Prepare();
  EXPECT_EQ(desktop->Done(), Done{});
  QualityMessage matched = displayMode("matched");
  matched.CssWidth = 1000;
  matched.CssHeight = 700;
  display->Update(matched);
  display->ScheduleReconcile();
  loop.Advance(400ms);
  display->ScheduleReconcile();
  loop.Advance(400ms);
  EXPECT_EQ(desktop->Done(), Done{});
  loop.Advance(100ms);
  EXPECT_EQ(desktop->Done(), (Done{"release all", "resize 1000x700"}));
  EXPECT_EQ(keyframes, 1);
  display->ScreenChanged(desktop->Screen());

  // Leaving the mode gives the desktop its size back.
  display->Update(displayMode("mac"));
  display->Reconcile();
  EXPECT_EQ(desktop->Done(), (Done{"release all", "restore"}));
  EXPECT_EQ(keyframes, 2);
}

TEST_F(ViewerDisplayTest, AFailedResizeWaitsForTheNextModeChange) {
  auto display = make(json::object(), true);
  display->Prepare();
  desktop->resizable = false;  // the server refuses
  QualityMessage matched = displayMode("matched");
  matched.CssWidth = 1000;
  matched.CssHeight = 700;
  display->Update(matched);
  display->Reconcile();
  EXPECT_EQ(statuses().back()["matchedDisplayUnavailable"], "failed");
  desktop->Done();
  display->Reconcile();
  EXPECT_EQ(desktop->Done(), Done{});
  display->Update(displayMode("mac"));
  display->Update(matched);
  desktop->resizable = true;
  display->Reconcile();
  EXPECT_EQ(desktop->Done(), (Done{"release all", "resize 1000x700"}));
}

TEST_F(ViewerDisplayTest, NothingBeforeTheCaptureStartsAndNoStatusOnceItFailed) {
  started = false;
  auto display = make(json::object(), true);
  display->Prepare();
  QualityMessage matched = displayMode("matched");
  matched.CssWidth = 1000;
  matched.CssHeight = 700;
  display->Update(matched);
  display->Reconcile();
  EXPECT_EQ(desktop->Done(), Done{});

  EXPECT_FALSE(display->ScreenChanged(desktop->Screen()));
  EXPECT_TRUE(display->ScreenChanged({800, 600, "", false}));
  display->HealthChanged(Health::kRunning);
  EXPECT_EQ(statuses().back()["state"], "running");
  display->HealthChanged(Health::kFailed);
  display->SendStatus();
  EXPECT_EQ(statuses().size(), 1u);
}

}  // namespace
}  // namespace tovrin::session
