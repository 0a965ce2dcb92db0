#include <gtest/gtest.h>

#include "session/quality.h"

namespace tovrin::session {
namespace {

// The policy on a clock the test moves by hand.
class AutoStateTest : public testing::Test {
 protected:
  double now_ = 100;
  QualityPolicy policy_{[this] { return now_; }};
};

TEST_F(AutoStateTest, KeyPressMakesTextThenIdleTwoSecondsLater) {
  AutoStep step = policy_.NoteText("keyboard");
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
  EXPECT_EQ(step.Apply, "keyboard");
  EXPECT_TRUE(step.Updated);
  ASSERT_TRUE(step.DemoteIn.has_value());
  EXPECT_DOUBLE_EQ(*step.DemoteIn, 2.0);

  now_ += 1.5;  // more typing keeps the state and pushes the demotion back
  step = policy_.NoteText("keyboard");
  EXPECT_FALSE(step.Apply.has_value());
  ASSERT_TRUE(step.DemoteIn.has_value());
  EXPECT_DOUBLE_EQ(*step.DemoteIn, 2.0);

  now_ += 2.0;  // the timer fires
  step = policy_.UpdateAutoState("screen stable");
  EXPECT_EQ(policy_.AutoState(), QualityState::idle);
  EXPECT_EQ(step.Apply, "screen stable");
  EXPECT_FALSE(step.DemoteIn.has_value());
  EXPECT_EQ(policy_.Current("").Framerate, 30);
}

TEST_F(AutoStateTest, FiveLargeChangesWithinASecondAreMotion) {
  for (int i = 0; i < 4; i++) {
    AutoStep step = policy_.CaptureActivity(0.5);
    EXPECT_EQ(policy_.AutoState(), QualityState::text) << i;
    if (i == 0) {
      EXPECT_EQ(step.Apply, "screen change");
    }
    now_ += 0.2;
  }
  AutoStep step = policy_.CaptureActivity(0.16);
  EXPECT_EQ(policy_.AutoState(), QualityState::motion);
  EXPECT_EQ(step.Apply, "large screen change");
  EXPECT_EQ(policy_.Current("").Framerate, 45);
}

TEST_F(AutoStateTest, LargeChangesOlderThanASecondDoNotCount) {
  for (int i = 0; i < 4; i++) {
    policy_.CaptureActivity(0.9);
    now_ += 0.25;
  }
  // The first change is now exactly one second old and falls out.
  policy_.CaptureActivity(0.9);
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
  // Small changes never count as large.
  for (int i = 0; i < 10; i++) policy_.CaptureActivity(0.15);
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
}

TEST_F(AutoStateTest, NothingChangedIsNoActivity) {
  AutoStep step = policy_.CaptureActivity(0);
  EXPECT_FALSE(step.Updated);
  EXPECT_EQ(policy_.AutoState(), QualityState::idle);
}

TEST_F(AutoStateTest, MotionWinsThenFallsBackToText) {
  policy_.NoteMotion("scroll");
  EXPECT_EQ(policy_.AutoState(), QualityState::motion);
  now_ += 1.5;
  AutoStep step = policy_.NoteText("keyboard");
  EXPECT_EQ(policy_.AutoState(), QualityState::motion);
  EXPECT_FALSE(step.Apply.has_value());
  EXPECT_DOUBLE_EQ(*step.DemoteIn, 0.5);  // the motion lapses first

  now_ += 0.5;
  step = policy_.UpdateAutoState("screen stable");
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
  EXPECT_EQ(step.Apply, "motion stopped");
  EXPECT_DOUBLE_EQ(*step.DemoteIn, 1.5);

  now_ += 1.5;
  step = policy_.UpdateAutoState("screen stable");
  EXPECT_EQ(policy_.AutoState(), QualityState::idle);
  EXPECT_EQ(step.Apply, "screen stable");
}

TEST_F(AutoStateTest, FixedModesAndHiddenViewersIgnoreActivity) {
  policy_.SetMode("Safe");
  EXPECT_EQ(policy_.Mode(), "safe");
  policy_.SettleMode();
  EXPECT_EQ(policy_.AutoState(), QualityState::manual);
  EXPECT_FALSE(policy_.NoteText("keyboard").Updated);
  EXPECT_FALSE(policy_.NoteMotion("scroll").Updated);
  EXPECT_FALSE(policy_.CaptureActivity(1).Updated);
  QualityProfile safe = policy_.Current("");
  EXPECT_EQ(safe.Reason, "Safe selected");
  EXPECT_TRUE(safe.ReducedSize);

  // Back in auto, "manual" reads as idle until activity moves the state.
  policy_.SetMode("AUTO");
  policy_.SettleMode();
  EXPECT_EQ(policy_.AutoState(), QualityState::manual);
  EXPECT_EQ(policy_.Current("").State, QualityState::idle);
  EXPECT_EQ(policy_.NoteText("pointer click").Apply, "pointer click");

  EXPECT_TRUE(policy_.SetVisible(false));
  EXPECT_FALSE(policy_.SetVisible(false));
  EXPECT_FALSE(policy_.NoteMotion("scroll").Updated);
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
}

TEST_F(AutoStateTest, ShowingTheViewerStartsAfreshInText) {
  for (int i = 0; i < 4; i++) policy_.CaptureActivity(0.9);
  policy_.NoteMotion("scroll");
  EXPECT_TRUE(policy_.SetVisible(false));
  now_ += 0.1;
  EXPECT_TRUE(policy_.SetVisible(true));
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
  AutoStep step = policy_.UpdateAutoState("viewer resumed");
  EXPECT_FALSE(step.Apply.has_value());  // the motion before hiding is forgotten
  ASSERT_TRUE(step.DemoteIn.has_value());
  EXPECT_DOUBLE_EQ(*step.DemoteIn, 2.0);
  // So are the large changes: one more is not the fifth.
  policy_.CaptureActivity(0.9);
  EXPECT_EQ(policy_.AutoState(), QualityState::text);
}

}  // namespace
}  // namespace tovrin::session
