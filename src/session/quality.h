// The quality policy: the quality modes and automatic states, the limits of the
// negotiated H.264 level, and the "quality.status" message. Everything here is plain
// computation; the session calls it on its event loop and owns the timers.
#pragma once

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encode/encode.h"
#include "session/frames.h"

namespace tovrin::session {

// Where the policy stands: an automatic state, a fixed mode, or a hidden viewer.
enum class QualityState { idle, text, motion, manual, paused };
// The state as "quality.status" names it.
const char* QualityStateWord(QualityState state);

// What holds the quality below what the policy asks.
enum class QualityConstraint { none, receiverCodecLimit };
// The constraint as "quality.status" names it.
const char* QualityConstraintWord(QualityConstraint constraint);

// What a quality mode and automatic state ask of the video.
struct QualityProfile {
  QualityState State = QualityState::idle;  // never paused
  std::string Reason;                       // shown to the viewer
  int Bitrate = 0;                          // bit/s
  int Framerate = 0;
  bool ReducedSize = false;  // at most 1280 x 720

  bool operator==(const QualityProfile&) const = default;
};

// The profile of a mode ("auto", "safe", "text", "motion", anything else is balanced)
// and, in "auto", of the automatic state. An empty reason takes the row's default; the
// fixed modes ignore it.
QualityProfile Profile(std::string_view mode, QualityState autoState, std::string_view reason);

// One level of the H.264 level table; LevelIDC 9 stands for level 1b.
struct H264Level {
  int LevelIDC = 0;
  int MaxFS = 0;    // largest frame, in macroblocks
  int MaxMBPS = 0;  // largest macroblock rate per second

  // The level's maximum bitrate in bit/s; High profile ("64...") allows 1.25 times more.
  int MaximumBitrate(std::string_view profileLevelID) const;
  // The size unchanged when the level can decode it, else the largest even size of the
  // same shape that it can.
  StreamDimensions Fit(StreamDimensions size) const;
  // Frames per second the level allows at that size; 0 when the size does not fit.
  int MaximumFramerate(StreamDimensions size) const;
};

// The level a profile-level-id names; empty stands for "42e01f". Nothing for malformed
// identifiers or levels outside the table.
std::optional<H264Level> ParseH264Level(std::string_view profileLevelID);

// Size, frame rate and bitrate limited by what the browser can decode.
struct ResolvedFormat {
  StreamDimensions Size;
  int Framerate = 0;
  int Bitrate = 0;
  QualityConstraint Constraint = QualityConstraint::none;

  bool operator==(const ResolvedFormat&) const = default;
};

ResolvedFormat ResolveFormat(StreamDimensions size, int framerate, int bitrate,
                             const std::optional<encode::Codec>& codec);

// The outcome of applying the quality: what the pipeline is given and what is announced.
struct QualityPlan {
  ResolvedFormat Format;      // the pipeline's target, frame rate and bitrate
  std::string Reason;         // the profile's reason, or the codec limit's
  StreamDimensions Streamed;  // the size actually sent for this screen
};

// Resolves a profile's target against the codec and the screen.
QualityPlan PlanQuality(const QualityProfile& profile, StreamDimensions target,
                        const std::optional<encode::Codec>& codec, StreamDimensions screen);

// The fields of one "quality.status" message besides the mode and the codec.
struct QualityStatus {
  QualityState State = QualityState::idle;
  std::string Reason;
  int Bitrate = 0;
  int Framerate = 0;
  int Width = 0;
  int Height = 0;
  QualityConstraint Constraint = QualityConstraint::none;
};

// The "quality.status" message as JSON text.
std::string QualityStatusMessage(std::string_view mode, const QualityStatus& status,
                                 const std::optional<encode::Codec>& codec);

// What a "quality" or "quality.set" message asks of the policy (the viewport fields are
// the viewer surface's).
struct QualityRequest {
  std::optional<std::string> Mode;  // lower-cased
  std::optional<bool> Visible;

  bool operator==(const QualityRequest&) const = default;
};

// Lenient: keys of the wrong type count as absent.
QualityRequest ParseQualityRequest(const nlohmann::json& message);

// Recent activity, in seconds of the session's clock.
class AutoActivity {
 public:
  double LastText = -std::numeric_limits<double>::infinity();
  double LastMotion = -std::numeric_limits<double>::infinity();

  // Records a large screen change; true when 5 or more happened within the last second.
  bool NoteLargeChange(double now);

 private:
  std::vector<double> largeChanges_;
};

// What the session does after the automatic state was re-evaluated.
struct AutoStep {
  bool Updated = false;              // cancel any pending demotion timer
  std::optional<double> DemoteIn;    // then start one for this many seconds
  std::optional<std::string> Apply;  // the state changed: apply the quality with this reason
};

// The browser's quality mode, the automatic state and the viewer's visibility, with the
// clock (seconds since process start) injected.
class QualityPolicy {
 public:
  explicit QualityPolicy(std::function<double()> uptime);

  const std::string& Mode() const { return mode_; }
  QualityState AutoState() const { return autoState_; }
  bool Visible() const { return visible_; }
  QualityProfile Current(std::string_view reason) const {
    return Profile(mode_, autoState_, reason);
  }

  // Stores the mode lower-cased.
  void SetMode(std::string_view mode);
  // After a quality request: a fixed mode makes the automatic state "manual".
  void SettleMode();
  // True when the visibility changed. Becoming visible starts afresh in "text": the
  // session then applies the quality and calls UpdateAutoState("viewer resumed").
  bool SetVisible(bool visible);

  // Damage of a captured change, from 0 to 1; the session passes it on only while it
  // runs. Above 0.15 a change is large, and five large ones within a second are motion;
  // any other change is text.
  AutoStep CaptureActivity(double damage);
  AutoStep NoteText(std::string_view reason);
  AutoStep NoteMotion(std::string_view reason);
  // Chooses the state from the recent activity; also what the demotion timer calls.
  AutoStep UpdateAutoState(std::string_view reason);

 private:
  bool watching() const { return mode_ == "auto" && visible_; }

  std::function<double()> uptime_;
  std::string mode_ = "auto";
  QualityState autoState_ = QualityState::idle;
  bool visible_ = true;
  AutoActivity activity_;
};

}  // namespace tovrin::session
