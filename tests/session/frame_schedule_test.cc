#include "session/frame_schedule.h"

#include <gtest/gtest.h>

namespace tovrin::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class FrameScheduleTest : public testing::Test {
 protected:
  PipelineClock::time_point t0_{std::chrono::seconds(1000)};
  FrameSchedule schedule_{t0_};

  // One round as the pipeline runs it: throttle, decide, capture and encode.
  bool round(PipelineClock::time_point now, double damage, bool keyframe = false) {
    if (schedule_.Throttled(now, keyframe)) return false;
    if (!schedule_.Decide(now, damage, keyframe).Capture) return false;
    schedule_.CaptureStarted(now);
    schedule_.Encoded(now);
    return true;
  }

  // Runs rounds every 200 ms until the tail frames after the last change are spent.
  PipelineClock::time_point settle(PipelineClock::time_point now) {
    for (int i = 0; i < 10; i++) round(now += milliseconds(200), 0);
    return now;
  }
};

TEST_F(FrameScheduleTest, FrameClockFollowsTheFramerate) {
  EXPECT_EQ(schedule_.Framerate(), 30);
  EXPECT_EQ(schedule_.Period(), nanoseconds(33333333));
  EXPECT_FALSE(schedule_.SetFramerate(30));
  EXPECT_FALSE(schedule_.SetFramerate(0));
  EXPECT_FALSE(schedule_.SetFramerate(-5));
  EXPECT_TRUE(schedule_.SetFramerate(45));
  EXPECT_EQ(schedule_.Period(), nanoseconds(22222222));
  EXPECT_TRUE(schedule_.SetFramerate(7));
  EXPECT_EQ(schedule_.Period(), nanoseconds(142857142));
}

TEST_F(FrameScheduleTest, ThrottlesToThreeQuartersOfAFrame) {
  EXPECT_FALSE(schedule_.Throttled(t0_, false));  // nothing captured yet
  schedule_.CaptureStarted(t0_);
  // 30 per second: 33333333 * 3 / 4 = 24999999 ns.
  EXPECT_TRUE(schedule_.Throttled(t0_ + nanoseconds(24999998), false));
  EXPECT_FALSE(schedule_.Throttled(t0_ + nanoseconds(24999999), false));
  EXPECT_FALSE(schedule_.Throttled(t0_ + nanoseconds(1), true));  // a key frame never waits
}

// Between ticks a change is captured as it comes, but never sooner than a whole frame
// interval after the last capture: steady change stays at the frame rate.
TEST_F(FrameScheduleTest, AChangeIsTakenAsItComesAFrameAfterTheLastCapture) {
  EXPECT_EQ(schedule_.ChangeCapturedFrom(), PipelineClock::time_point::min());
  schedule_.CaptureStarted(t0_);
  EXPECT_EQ(schedule_.ChangeCapturedFrom(), t0_ + nanoseconds(33333333));
  schedule_.SetFramerate(10);
  EXPECT_EQ(schedule_.ChangeCapturedFrom(), t0_ + milliseconds(100));
}

TEST_F(FrameScheduleTest, StillScreenGetsSixTailFramesThenIdles) {
  EXPECT_TRUE(schedule_.Force());
  auto now = t0_;
  EXPECT_TRUE(round(now, 0));  // the first frame is forced
  EXPECT_FALSE(schedule_.Force());

  int tails = 0;
  bool idle = false;
  for (int i = 1; i <= 100; i++) {  // 3.3 s of ticks with nothing changing
    now += nanoseconds(33333333);
    if (round(now, 0)) tails++;
    if (!schedule_.Throttled(now, false)) idle = schedule_.Decide(now, 0, false).Idle;
  }
  EXPECT_EQ(tails, 6);
  EXPECT_TRUE(idle);
  // Damage starts over.
  EXPECT_TRUE(round(now + milliseconds(40), 0.01));
}

TEST_F(FrameScheduleTest, TailFramesAreAtLeast150msApart) {
  ASSERT_TRUE(round(t0_, 0.5));
  EXPECT_FALSE(round(t0_ + milliseconds(149), 0));
  EXPECT_TRUE(round(t0_ + milliseconds(150), 0));
  EXPECT_FALSE(round(t0_ + milliseconds(299), 0));
  EXPECT_TRUE(round(t0_ + milliseconds(300), 0));
}

TEST_F(FrameScheduleTest, IdleOnlyAfterMoreThanASecondWithoutChange) {
  ASSERT_TRUE(round(t0_, 0.5));
  for (int i = 0; i < 6; i++) schedule_.Decide(t0_ + milliseconds(200 * (i + 1)), 0, false);
  EXPECT_FALSE(schedule_.Decide(t0_ + milliseconds(1000), 0, false).Idle);
  EXPECT_TRUE(schedule_.Decide(t0_ + milliseconds(1001), 0, false).Idle);
}

TEST_F(FrameScheduleTest, PauseForcesTheNextFrame) {
  ASSERT_TRUE(round(t0_, 0));
  auto later = settle(t0_);
  EXPECT_FALSE(round(later, 0));
  schedule_.Pause();
  EXPECT_TRUE(round(later + milliseconds(1), 0));
}

TEST_F(FrameScheduleTest, KeyFrameRequestCapturesAStillScreen) {
  ASSERT_TRUE(round(t0_, 0));
  auto later = settle(t0_);
  EXPECT_FALSE(round(later, 0));
  EXPECT_TRUE(round(later + milliseconds(1), 0, true));
}

TEST_F(FrameScheduleTest, AStillPictureIsSentAgainTwoSecondsAfterTheLastFrame) {
  ASSERT_TRUE(round(t0_, 0.5));
  settle(t0_);  // the sixth tail frame is encoded at 1200 ms
  auto lastFrame = t0_ + milliseconds(1200);
  auto early = schedule_.Decide(lastFrame + milliseconds(1999), 0, false);
  EXPECT_FALSE(early.Capture);
  EXPECT_FALSE(early.Refresh);
  auto due = schedule_.Decide(lastFrame + milliseconds(2000), 0, false);
  EXPECT_FALSE(due.Capture);  // a repeat, not a capture
  EXPECT_TRUE(due.Refresh);
  EXPECT_TRUE(due.Idle);  // and not a change
  schedule_.Encoded(lastFrame + milliseconds(2000));
  EXPECT_FALSE(schedule_.Decide(lastFrame + milliseconds(3999), 0, false).Refresh);
  EXPECT_TRUE(schedule_.Decide(lastFrame + milliseconds(4000), 0, false).Refresh);
}

TEST_F(FrameScheduleTest, QuietOnlyOnceNothingIsOwedWithoutAChange) {
  EXPECT_FALSE(schedule_.Quiet());  // the first frame is forced
  ASSERT_TRUE(round(t0_, 0.5));
  EXPECT_FALSE(schedule_.Quiet());  // tail frames follow
  settle(t0_);
  EXPECT_TRUE(schedule_.Quiet());
  EXPECT_EQ(schedule_.IdleDue(), t0_ + milliseconds(1000) + nanoseconds(1));
  EXPECT_TRUE(schedule_.Decide(schedule_.IdleDue(), 0, false).Idle);
  EXPECT_EQ(schedule_.RefreshDue(), t0_ + milliseconds(1200) + milliseconds(2000));
  EXPECT_TRUE(schedule_.Decide(schedule_.RefreshDue(), 0, false).Refresh);
  schedule_.Pause();
  EXPECT_FALSE(schedule_.Quiet());
}

TEST_F(FrameScheduleTest, TenCaptureFailuresInARowAreFatal) {
  for (int i = 1; i <= 9; i++) EXPECT_FALSE(schedule_.CaptureFailed()) << i;
  schedule_.Encoded(t0_);  // a success starts the count over
  for (int i = 1; i <= 9; i++) EXPECT_FALSE(schedule_.CaptureFailed()) << i;
  schedule_.Encoded(t0_);  // so does every frame handed to the encoder
  for (int i = 1; i <= 9; i++) EXPECT_FALSE(schedule_.CaptureFailed()) << i;
  EXPECT_TRUE(schedule_.CaptureFailed());
}

TEST(HealthReportTest, ReportsOnlyChanges) {
  HealthReport health;
  EXPECT_FALSE(health.Is(Health::kStarting));  // nothing reported yet
  EXPECT_TRUE(health.Changed(Health::kRunning));
  EXPECT_FALSE(health.Changed(Health::kRunning));
  EXPECT_TRUE(health.Changed(Health::kIdle));
  EXPECT_TRUE(health.Is(Health::kIdle));
  EXPECT_TRUE(health.Changed(Health::kRunning));
  EXPECT_FALSE(health.Is(Health::kIdle));
}

TEST(EncoderBitrateTest, EstimateBoundedBelowAndBySettings) {
  struct Case {
    std::int64_t estimate;
    int settings, want;
  } cases[] = {
      {100000, 0, 300000},
      {20000000, 18000000, 18000000},
      {8000000, 18000000, 8000000},
      {8000000, 0, 8000000},
      {100000, 200000, 200000},
      {-1, 0, 300000},
      {std::int64_t{1} << 40, 0, INT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoderBitrate(c.estimate, c.settings), c.want) << c.estimate << " " << c.settings;
  }
}

TEST(EncoderShapeTest, ReopensOnSizeOrCodecAndReratesOnRates) {
  EncoderShape shape{"H264", {{"profile-level-id", "42e01f"}}, {1280, 720}, 8000000, 30};
  encode::Codec same{"H264", {{"profile-level-id", "42e01f"}}};
  EXPECT_FALSE(shape.NeedsReopen(same, {1280, 720}));
  EXPECT_TRUE(shape.NeedsReopen(same, {1280, 718}));
  EXPECT_TRUE(shape.NeedsReopen(encode::Codec{"h264", same.Parameters}, {1280, 720}));
  EXPECT_TRUE(
      shape.NeedsReopen(encode::Codec{"H264", {{"profile-level-id", "42E01F"}}}, {1280, 720}));
  EXPECT_TRUE(shape.NeedsReopen(
      encode::Codec{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
      {1280, 720}));
  EXPECT_FALSE(shape.NeedsRerate(8000000, 30));
  EXPECT_TRUE(shape.NeedsRerate(8000001, 30));
  EXPECT_TRUE(shape.NeedsRerate(8000000, 45));
}

}  // namespace
}  // namespace tovrin::session
