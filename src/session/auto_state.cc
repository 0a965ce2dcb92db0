// The automatic quality states: motion wins over text while both are recent, and both
// fall back to idle 2 seconds after the last activity of their kind.
#include <algorithm>

#include "base/text.h"
#include "session/quality.h"

namespace tovrin::session {
namespace {

constexpr double kRecent = 2.0;        // seconds an activity keeps its state
constexpr double kLargeDamage = 0.15;  // share of the screen that makes a change large
constexpr std::size_t kMotionChanges = 5;

}  // namespace

bool AutoActivity::NoteLargeChange(double now) {
  std::erase_if(largeChanges_, [now](double t) { return now - t >= 1.0; });
  largeChanges_.push_back(now);
  return largeChanges_.size() >= kMotionChanges;
}

QualityPolicy::QualityPolicy(std::function<double()> uptime) : uptime_(std::move(uptime)) {}

void QualityPolicy::SetMode(std::string_view mode) { mode_ = base::ToLower(mode); }

void QualityPolicy::SettleMode() {
  if (mode_ != "auto") autoState_ = QualityState::manual;
}

bool QualityPolicy::SetVisible(bool visible) {
  if (visible == visible_) return false;
  visible_ = visible;
  if (visible) {
    activity_ = AutoActivity{};
    activity_.LastText = uptime_();
    autoState_ = QualityState::text;
  }
  return true;
}

AutoStep QualityPolicy::CaptureActivity(double damage) {
  if (!watching()) return {};
  if (damage > kLargeDamage && activity_.NoteLargeChange(uptime_())) {
    return NoteMotion("large screen change");
  }
  if (damage > 0) return NoteText("screen change");
  return {};
}

AutoStep QualityPolicy::NoteText(std::string_view reason) {
  if (!watching()) return {};
  activity_.LastText = uptime_();
  return UpdateAutoState(reason);
}

AutoStep QualityPolicy::NoteMotion(std::string_view reason) {
  if (!watching()) return {};
  activity_.LastMotion = uptime_();
  return UpdateAutoState(reason);
}

AutoStep QualityPolicy::UpdateAutoState(std::string_view reason) {
  const double now = uptime_();
  QualityState state = QualityState::idle;
  if (now - activity_.LastMotion < kRecent) {
    state = QualityState::motion;
  } else if (now - activity_.LastText < kRecent) {
    state = QualityState::text;
  }
  std::string why(reason);
  if (state == QualityState::idle) {
    why = "screen stable";
  } else if (state == QualityState::text && autoState_ == QualityState::motion) {
    why = "motion stopped";
  }
  AutoStep step;
  step.Updated = true;
  if (state != autoState_) {
    autoState_ = state;
    step.Apply = why;
  }
  // The next moment a state may lapse.
  for (double lapse : {activity_.LastMotion + kRecent, activity_.LastText + kRecent}) {
    if (lapse > now && (!step.DemoteIn || lapse - now < *step.DemoteIn))
      step.DemoteIn = lapse - now;
  }
  return step;
}

}  // namespace tovrin::session
