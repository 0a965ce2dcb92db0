// The quality policy in the running session: what the pipeline is asked for after the
// answer, on screen changes, on the browser's quality messages and as the automatic state
// follows the screen's activity; and the "quality.status" message that says so.
#include "session/session_rtc.h"

namespace tovrin::session {

void RtcSession::applyQuality(const std::string& reason) {
  if (stopped() || !pipe_ || (!quality_.Visible() && captureStarted())) return;
  QualityProfile profile = quality_.Current(reason);
  StreamDimensions screen{screen_.Width, screen_.Height};
  StreamDimensions target = TargetDimensions(viewport_, screen_, profile.ReducedSize);
  QualityPlan plan = PlanQuality(profile, target, codec_, screen);
  constraint_ = plan.Format.Constraint;
  pipe_->update([&](MediaSettings& m) {
    m.codec = codec_;
    m.target = plan.Format.Size;
    m.framerate = plan.Format.Framerate;
    m.bitrate = plan.Format.Bitrate;
  });
  sendQualityStatus({profile.State, plan.Reason, plan.Format.Bitrate, plan.Format.Framerate,
                     plan.Streamed.Width, plan.Streamed.Height, constraint_});
}

void RtcSession::sendQualityStatus(const QualityStatus& status) {
  sendJSON(channels_.control(), QualityStatusMessage(quality_.Mode(), status, codec_));
}

void RtcSession::captureActivity(double damage) {
  if (stopped() || !captureStarted()) return;
  autoStep(quality_.CaptureActivity(damage));
}

void RtcSession::autoStep(const AutoStep& step) {
  if (stopped()) return;
  if (step.Apply) applyQuality(*step.Apply);
  if (!step.Updated) return;
  cancel(cancelDemotion_);
  if (!step.DemoteIn) return;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*step.DemoteIn));
  cancelDemotion_ = after(wait, [](RtcSession& s) {
    s.cancelDemotion_ = nullptr;
    s.autoStep(s.quality_.UpdateAutoState("screen stable"));
  });
}

void RtcSession::setViewerVisible(bool visible) {
  if (!quality_.SetVisible(visible)) return;
  if (pipe_) pipe_->update([visible](MediaSettings& m) { m.paused = !visible; });
  if (visible) {
    applyQuality("viewer resumed");
    autoStep(quality_.UpdateAutoState("viewer resumed"));
    if (pipe_) pipe_->requestKeyframe();
    return;
  }
  cancel(cancelDemotion_);
  sendQualityStatus({"paused", "viewer hidden", 0, 0, 0, 0, constraint_});
}

// A "quality" or "quality.set" message of the browser.
void RtcSession::handleQuality(const QualityMessage& message) {
  const QualityRequest& request = message.Request;
  if (request.Mode) quality_.SetMode(*request.Mode);
  updateViewport(message);
  if (request.Visible) setViewerVisible(*request.Visible);
  quality_.SettleMode();
  applyQuality("");
  scheduleDisplayReconcile();
}

}  // namespace tovrin::session
