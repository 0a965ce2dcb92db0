// The quality policy in the running session: what the video is asked for after the answer,
// on screen changes, on the browser's quality messages and as the automatic state follows
// the activity; the demotion timer; and the "quality.status" message that says so. Runs on
// the loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/desktop.h"
#include "encode/encode.h"
#include "session/channel_port.h"
#include "session/quality.h"

namespace tovrin::session {

class QualityControl {
 public:
  // A one-shot timer on the loop whose work runs only while the control exists; returns
  // its cancel.
  using After =
      std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)>;
  // What the video is asked for.
  struct Video {
    std::optional<encode::Codec> codec;
    StreamDimensions size;
    int framerate = 0;
    int bitrate = 0;
  };
  struct Seams {
    std::function<bool()> videoExists;
    std::function<bool()> captureStarted;
    std::function<desktop::Screen()> screen;               // as last seen
    std::function<StreamDimensions(bool reduced)> target;  // the viewer surface's
    std::function<void(const Video&)> apply;
    std::function<void(bool paused)> pause;
    std::function<void()> keyframe;
    After after;
    std::function<double()> uptime;  // the policy's clock
  };

  QualityControl(ChannelPort& channels, Seams seams);
  QualityControl(const QualityControl&) = delete;
  QualityControl& operator=(const QualityControl&) = delete;
  ~QualityControl() { Stop(); }

  // The answer's codec: from now on the video is encoded in it.
  void SetCodec(encode::Codec codec) { codec_ = std::move(codec); }
  // Asks the video for the current profile and says so; an empty reason takes the
  // profile's. Not while the viewer is hidden once the capture started.
  void Apply(const std::string& reason);
  bool Visible() const { return policy_.Visible(); }
  // A "quality" or "quality.set" request, after its viewport went to the surface.
  void Request(const QualityRequest& request);
  void SetVisible(bool visible);
  // Activity for the automatic states: captured damage (0 to 1), typing and clicks, motion.
  void CaptureActivity(double damage);
  void NoteText(const char* reason) { step(policy_.NoteText(reason)); }
  void NoteMotion(const char* reason) { step(policy_.NoteMotion(reason)); }
  void Stop();

 private:
  void step(const AutoStep& step);
  void send(const QualityStatus& status);

  ChannelPort& channels_;
  Seams seams_;
  QualityPolicy policy_;
  std::optional<encode::Codec> codec_;
  QualityConstraint constraint_ = QualityConstraint::none;
  std::function<void()> cancelDemotion_;
};

}  // namespace tovrin::session
