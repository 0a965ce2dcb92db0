// The quality control with the test's loop and clock, recording what the video is asked
// for and what the browser is told.
#include "session/quality_control.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"

namespace tovrin::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class QualityControlTest : public ::testing::Test {
 protected:
  QualityControlTest() {
    QualityControl::Seams seams;
    seams.videoExists = [] { return true; };
    seams.captureStarted = [this] { return started; };
    seams.screen = [] { return desktop::Screen{1920, 1080, "", false}; };
    seams.target = [](bool reduced) {
      return reduced ? StreamDimensions{1280, 720} : StreamDimensions{2560, 1600};
    };
    seams.apply = [this](const QualityControl::Video& v) { applied.push_back(v); };
    seams.pause = [this](bool paused) { pauses.push_back(paused); };
    seams.keyframe = [this] { ++keyframes; };
    seams.after = [this](std::chrono::nanoseconds d, std::function<void()> f) {
      return loop.After(std::chrono::duration_cast<base::Loop::Duration>(d), std::move(f));
    };
    seams.uptime = [this] { return clock; };
    control = std::make_unique<QualityControl>(channels, std::move(seams));
  }
  std::vector<json> statuses() const { return channels.Of(Channel::control, "quality.status"); }
  json last() const { return statuses().back(); }
  // Moves both clocks.
  void pass(std::chrono::milliseconds d) {
    clock += std::chrono::duration<double>(d).count();
    loop.Advance(d);
  }

  rig::FakeLoop loop;
  RecordingChannels channels;
  bool started = true;
  double clock = 100;
  std::vector<QualityControl::Video> applied;
  std::vector<bool> pauses;
  int keyframes = 0;
  std::unique_ptr<QualityControl> control;
};

TEST_F(QualityControlTest, TheStatusSaysWhatTheVideoIsAskedFor) {
  control->SetCodec({"VP9", {}});
  control->Apply("");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].size, (StreamDimensions{2560, 1600}));
  EXPECT_EQ(applied[0].framerate, 30);
  EXPECT_EQ(applied[0].bitrate, 18000000);
  EXPECT_EQ(last(), json::parse(R"({"type":"quality.status","mode":"auto","state":"idle",
      "reason":"screen stable","width":1920,"height":1080,"fps":30,"bitrate":18000000,
      "constraint":"none","encoderCodec":"VP9","encoderProfileLevel":"unknown"})"));

  // A fixed mode, and a codec that cannot decode that much.
  control->SetCodec({"H264", {{"profile-level-id", "42e01f"}}});
  control->Request({"safe", std::nullopt});
  EXPECT_EQ(last()["mode"], "safe");
  EXPECT_EQ(last()["state"], "manual");
  EXPECT_EQ(last()["reason"], "Safe selected");
  control->Request({"motion", std::nullopt});
  EXPECT_EQ(last()["state"], "manual");
  EXPECT_EQ(last()["constraint"], "receiver-codec-limit");
  EXPECT_EQ(last()["reason"], "Limited by this browser's video support");
}

TEST_F(QualityControlTest, ActivityMovesTheStateAndItFallsBackToIdle) {
  control->Apply("");
  control->NoteMotion("scroll");
  EXPECT_EQ(last()["state"], "motion");
  EXPECT_EQ(last()["reason"], "scroll");
  pass(2s);
  EXPECT_EQ(last()["state"], "idle");
  EXPECT_EQ(last()["reason"], "screen stable");
  control->NoteText("keyboard");
  EXPECT_EQ(last()["state"], "text");
  // Damage counts only once the capture started.
  started = false;
  pass(2s);
  std::size_t before = statuses().size();
  control->CaptureActivity(0.5);
  EXPECT_EQ(statuses().size(), before);
  started = true;
  control->CaptureActivity(0.5);
  EXPECT_EQ(last()["state"], "text");
  EXPECT_EQ(last()["reason"], "screen change");
}

TEST_F(QualityControlTest, AHiddenViewerPausesTheVideoAndComesBackInText) {
  control->Apply("");
  control->NoteText("keyboard");
  control->SetVisible(false);
  EXPECT_EQ(pauses, std::vector<bool>{true});
  EXPECT_EQ(last()["state"], "paused");
  EXPECT_EQ(last()["reason"], "viewer hidden");
  EXPECT_EQ(last()["width"], 0);
  // Hidden, nothing applies and no timer runs.
  const std::size_t asked = applied.size();
  control->Apply("");
  control->SetVisible(false);
  EXPECT_EQ(applied.size(), asked);
  EXPECT_EQ(loop.Timers(), 0u);

  control->SetVisible(true);
  EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
  EXPECT_EQ(last()["state"], "text");
  EXPECT_EQ(last()["reason"], "viewer resumed");
  EXPECT_EQ(keyframes, 1);
  pass(2s);
  EXPECT_EQ(last()["state"], "idle");
  control->Stop();
  EXPECT_EQ(loop.Timers(), 0u);
}

}  // namespace
}  // namespace tovrin::session
