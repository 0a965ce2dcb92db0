#include "session/quality_control.h"

#include <utility>

namespace tovrin::session {

QualityControl::QualityControl(ChannelPort& channels, Seams seams)
    : channels_(channels), seams_(std::move(seams)), policy_(seams_.uptime) {}

void QualityControl::Apply(const std::string& reason) {
  if (!seams_.videoExists() || (!policy_.Visible() && seams_.captureStarted())) return;
  QualityProfile profile = policy_.Current(reason);
  const desktop::Screen screen = seams_.screen();
  QualityPlan plan = PlanQuality(profile, seams_.target(profile.ReducedSize), codec_,
                                 StreamDimensions{screen.Width, screen.Height});
  constraint_ = plan.Format.Constraint;
  seams_.apply({codec_, plan.Format.Size, plan.Format.Framerate, plan.Format.Bitrate});
  send({profile.State, plan.Reason, plan.Format.Bitrate, plan.Format.Framerate, plan.Streamed.Width,
        plan.Streamed.Height, constraint_});
}

void QualityControl::send(const QualityStatus& status) {
  channels_.SendText(Channel::control, QualityStatusMessage(policy_.Mode(), status, codec_));
}

void QualityControl::CaptureActivity(double damage) {
  if (!seams_.captureStarted()) return;
  step(policy_.CaptureActivity(damage));
}

void QualityControl::step(const AutoStep& step) {
  if (step.Apply) Apply(*step.Apply);
  if (!step.Updated) return;
  if (cancelDemotion_) std::exchange(cancelDemotion_, nullptr)();
  if (!step.DemoteIn) return;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*step.DemoteIn));
  cancelDemotion_ = seams_.after(wait, [this] {
    cancelDemotion_ = nullptr;
    this->step(policy_.UpdateAutoState("screen stable"));
  });
}

void QualityControl::SetVisible(bool visible) {
  if (!policy_.SetVisible(visible)) return;
  seams_.pause(!visible);
  if (visible) {
    Apply("viewer resumed");
    step(policy_.UpdateAutoState("viewer resumed"));
    seams_.keyframe();
    return;
  }
  if (cancelDemotion_) std::exchange(cancelDemotion_, nullptr)();
  send({QualityState::paused, "viewer hidden", 0, 0, 0, 0, constraint_});
}

void QualityControl::Request(const QualityRequest& request) {
  if (request.Mode) policy_.SetMode(*request.Mode);
  if (request.Visible) SetVisible(*request.Visible);
  policy_.SettleMode();
  Apply("");
}

void QualityControl::Stop() {
  if (cancelDemotion_) std::exchange(cancelDemotion_, nullptr)();
}

}  // namespace tovrin::session
