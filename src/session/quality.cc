#include "session/quality.h"

#include "base/json_read.h"
#include "base/text.h"

namespace tovrin::session {
namespace {

QualityProfile autoProfile(QualityState state, std::string_view reason, std::string_view fallback,
                           int framerate) {
  return {state, std::string(reason.empty() ? fallback : reason), 18000000, framerate, false};
}

bool isH264(const encode::Codec& codec) { return base::ToLower(codec.Name) == "h264"; }

}  // namespace

const char* QualityStateWord(QualityState state) {
  switch (state) {
    case QualityState::idle:
      return "idle";
    case QualityState::text:
      return "text";
    case QualityState::motion:
      return "motion";
    case QualityState::manual:
      return "manual";
    case QualityState::paused:
      return "paused";
  }
  return "idle";
}

const char* QualityConstraintWord(QualityConstraint constraint) {
  return constraint == QualityConstraint::receiverCodecLimit ? "receiver-codec-limit" : "none";
}

QualityProfile Profile(std::string_view mode, QualityState autoState, std::string_view reason) {
  using enum QualityState;
  if (mode == "auto") {
    if (autoState == text) return autoProfile(text, reason, "text activity", 30);
    if (autoState == motion) return autoProfile(motion, reason, "motion detected", 45);
    return autoProfile(idle, reason, "screen stable", 30);
  }
  if (mode == "safe") return {manual, "Safe selected", 2500000, 15, true};
  if (mode == "text") return {manual, "Text selected", 14000000, 20, false};
  if (mode == "motion") return {manual, "Motion selected", 30000000, 60, false};
  return {manual, "Balanced selected", 18000000, 30, false};
}

ResolvedFormat ResolveFormat(StreamDimensions size, int framerate, int bitrate,
                             const std::optional<encode::Codec>& codec) {
  ResolvedFormat in{size, framerate, bitrate, QualityConstraint::none};
  if (!codec || !isH264(*codec) || codec->FullChroma()) return in;
  std::string id = codec->ProfileLevelID();
  std::optional<H264Level> level = ParseH264Level(id);
  if (!level) level = ParseH264Level("");
  ResolvedFormat out;
  out.Size = level->Fit(size);
  out.Framerate = std::min(std::max(level->MaximumFramerate(out.Size), 1), framerate);
  out.Bitrate = std::min(level->MaximumBitrate(id), bitrate);
  if (out.Size != in.Size || out.Framerate != in.Framerate || out.Bitrate != in.Bitrate) {
    out.Constraint = QualityConstraint::receiverCodecLimit;
  }
  return out;
}

QualityPlan PlanQuality(const QualityProfile& profile, StreamDimensions target,
                        const std::optional<encode::Codec>& codec, StreamDimensions screen) {
  QualityPlan plan;
  plan.Format = ResolveFormat(target, profile.Framerate, profile.Bitrate, codec);
  plan.Reason = plan.Format.Constraint == QualityConstraint::receiverCodecLimit
                    ? "Limited by this browser's video support"
                    : profile.Reason;
  plan.Streamed = fitWithin(screen.Width, screen.Height, plan.Format.Size);
  return plan;
}

std::string QualityStatusMessage(std::string_view mode, const QualityStatus& status,
                                 const std::optional<encode::Codec>& codec) {
  std::string profileLevel = "unknown";
  if (codec) {
    auto it = codec->Parameters.find("profile-level-id");
    if (it != codec->Parameters.end() && !it->second.empty()) profileLevel = it->second;
  }
  nlohmann::ordered_json j;
  j["type"] = "quality.status";
  j["mode"] = mode;
  j["state"] = QualityStateWord(status.State);
  j["reason"] = status.Reason;
  j["width"] = status.Width;
  j["height"] = status.Height;
  j["fps"] = status.Framerate;
  j["bitrate"] = status.Bitrate;
  j["constraint"] = QualityConstraintWord(status.Constraint);
  j["encoderCodec"] = codec ? codec->Name : "unknown";
  j["encoderProfileLevel"] = profileLevel;
  // The mode comes from the browser: bytes that are not UTF-8 must not stop the message.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QualityRequest ParseQualityRequest(const nlohmann::json& message) {
  QualityRequest request;
  if (auto mode = base::KeyAs<std::string>(message, "mode")) request.Mode = base::ToLower(*mode);
  request.Visible = base::KeyAs<bool>(message, "visible");
  return request;
}

}  // namespace tovrin::session
