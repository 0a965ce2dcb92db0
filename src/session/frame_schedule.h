// The video pipeline's decisions, free of capture and encoding: when to capture on the
// frame clock, which health to report, when capture failures become fatal, the
// encoder's bitrate and when an encoder must be re-opened or re-rated. Time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "encode/encode.h"
#include "session/frames.h"
#include "session/health.h"

namespace tovrin::session {

using PipelineClock = std::chrono::steady_clock;

class FrameSchedule {
 public:
  // The last change counts as happening at start; the first frame is forced.
  explicit FrameSchedule(PipelineClock::time_point start);

  // Takes the settings' frame rate; true when the clock must be re-timed to Period().
  // 0 or below leaves the rate alone.
  bool SetFramerate(int framerate);
  int Framerate() const { return framerate_; }
  std::chrono::nanoseconds Period() const;

  // Paused: nothing is captured, and the first frame after is forced.
  void Pause() { force_ = true; }
  bool Force() const { return force_; }

  // True when this round must wait: less than 3/4 of a frame interval since the last
  // capture started, and no key frame is asked for.
  bool Throttled(PipelineClock::time_point now, bool keyframeRequested) const;

  struct Decision {
    bool Capture = false;
    bool Idle = false;     // nothing changed for more than 1 s
    bool Refresh = false;  // send the last picture again, without capturing
  };
  // Damage (pointer movement included), the force flag and key-frame requests capture;
  // after a change up to 6 tail frames follow, 150 ms or more after the last encode.
  // A still picture is sent again 2 s after the last frame: a browser that gets no frame
  // for 3 s asks for a key frame, which costs far more than a repeat of an unchanged one.
  Decision Decide(PipelineClock::time_point now, double damage, bool keyframe);

  // Nothing is owed without a change (no forced frame, no tail frame), so the clock may
  // rest until the screen changes, or until IdleDue or RefreshDue.
  bool Quiet() const { return !force_ && tail_ == 0; }
  // When Decide first reports Idle, and when it next asks for a Refresh.
  PipelineClock::time_point IdleDue() const;
  PipelineClock::time_point RefreshDue() const;

  void CaptureStarted(PipelineClock::time_point now) { lastCapture_ = now; }
  // From when a change is captured as it comes rather than at the next tick: a whole frame
  // interval after the last capture started, so that steady change keeps the frame rate.
  PipelineClock::time_point ChangeCapturedFrom() const;
  // True on the 10th failure in a row: the pipeline gives up.
  bool CaptureFailed() { return ++captureFailures_ >= 10; }
  // A frame went to the encoder: no longer forced, and the capture failure count starts
  // over (the capture worked, whatever the encoder makes of the frame).
  void Encoded(PipelineClock::time_point now);

 private:
  int framerate_ = 30;
  bool force_ = true;
  int tail_ = 0;
  int captureFailures_ = 0;
  std::optional<PipelineClock::time_point> lastCapture_;
  PipelineClock::time_point lastEncode_{};
  PipelineClock::time_point lastChange_;
};

// Reports the health only when it differs from the last one reported.
class HealthReport {
 public:
  bool Changed(Health health);
  // Whether health is the last one reported.
  bool Is(Health health) const { return last_ == health; }

 private:
  std::optional<Health> last_;
};

// The encoder's bitrate: the bandwidth estimate, at least 300 kbit/s, bounded by the
// settings' bitrate when that is set.
int encoderBitrate(std::int64_t estimate, int settingsBitrate);

// What the open encoder was opened or last re-rated with.
struct EncoderShape {
  std::string CodecName;
  std::map<std::string, std::string> Parameters;
  StreamDimensions Size;
  int Bitrate = 0;
  int Framerate = 0;

  // A new size, codec name (case-sensitive) or parameter set needs a new encoder.
  bool NeedsReopen(const encode::Codec& codec, StreamDimensions size) const;
  // New rates are set on the open encoder.
  bool NeedsRerate(int bitrate, int framerate) const;
};

}  // namespace tovrin::session
