#include "session/frame_schedule.h"

#include <algorithm>

namespace tovrin::session {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr int kTailFrames = 6;
constexpr auto kTailGap = std::chrono::milliseconds(150);
constexpr auto kIdleAfter = std::chrono::seconds(1);
constexpr auto kRefreshAfter = std::chrono::seconds(2);

}  // namespace

FrameSchedule::FrameSchedule(PipelineClock::time_point start) : lastChange_(start) {}

bool FrameSchedule::SetFramerate(int framerate) {
  if (framerate <= 0 || framerate == framerate_) return false;
  framerate_ = framerate;
  return true;
}

std::chrono::nanoseconds FrameSchedule::Period() const {
  return std::chrono::nanoseconds(kSecond / framerate_);
}

bool FrameSchedule::Throttled(PipelineClock::time_point now, bool keyframeRequested) const {
  if (!lastCapture_ || keyframeRequested) return false;
  std::chrono::nanoseconds minimum(kSecond / std::max(framerate_, 1) * 3 / 4);
  return now - *lastCapture_ < minimum;
}

FrameSchedule::Decision FrameSchedule::Decide(PipelineClock::time_point now, double damage,
                                              bool keyframe) {
  if (damage > 0 || force_ || keyframe) {
    lastChange_ = now;
    tail_ = kTailFrames;
    return {true, false};
  }
  if (tail_ > 0 && now - lastEncode_ >= kTailGap) {
    tail_--;
    return {true, false};
  }
  // Not forced, so a frame was encoded before.
  return {false, now - lastChange_ > kIdleAfter, now - lastEncode_ >= kRefreshAfter};
}

PipelineClock::time_point FrameSchedule::IdleDue() const {
  return lastChange_ + kIdleAfter + std::chrono::nanoseconds(1);
}

PipelineClock::time_point FrameSchedule::RefreshDue() const { return lastEncode_ + kRefreshAfter; }

PipelineClock::time_point FrameSchedule::ChangeCapturedFrom() const {
  return lastCapture_ ? *lastCapture_ + Period() : PipelineClock::time_point::min();
}

void FrameSchedule::Encoded(PipelineClock::time_point now) {
  force_ = false;
  lastEncode_ = now;
  captureFailures_ = 0;
}

bool HealthReport::Changed(Health health) {
  if (Is(health)) return false;
  last_ = health;
  return true;
}

int encoderBitrate(std::int64_t estimate, int settingsBitrate) {
  std::int64_t b = std::max<std::int64_t>(estimate, 300000);
  if (settingsBitrate > 0 && settingsBitrate < b) b = settingsBitrate;
  return static_cast<int>(std::min<std::int64_t>(b, INT32_MAX));
}

bool EncoderShape::NeedsReopen(const encode::Codec& codec, StreamDimensions size) const {
  return size != Size || codec.Name != CodecName || codec.Parameters != Parameters;
}

bool EncoderShape::NeedsRerate(int bitrate, int framerate) const {
  return bitrate != Bitrate || framerate != Framerate;
}

}  // namespace tovrin::session
