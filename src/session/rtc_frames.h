// The pipeline's pictures on their way into the stack: a native frame buffer over one of our
// pictures, so that the stack hands it unchanged to our encoder, and the track source that
// is the pipeline's sink.
#pragma once

#include <api/video/video_frame_buffer.h>
#include <media/base/adapted_video_track_source.h>

#include <functional>
#include <memory>

#include "session/screen_picture.h"

namespace tovrin::session {

class ScreenBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit ScreenBuffer(std::shared_ptr<const ScreenPicture> picture)
      : picture_(std::move(picture)) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return picture_->Width(); }
  int height() const override { return picture_->Height(); }
  // Only when the stack insists on planar pixels (it does not with our encoder).
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const ScreenPicture& Picture() const { return *picture_; }

 private:
  std::shared_ptr<const ScreenPicture> picture_;
};

// The video track's source: pictures come from the pipeline; the stack's wish for a fresh
// frame (a key frame asked for on a still screen) goes back to it.
class ScreenSource : public rtc::AdaptedVideoTrackSource, public FrameSink {
 public:
  explicit ScreenSource(std::function<void()> refresh) : refresh_(std::move(refresh)) {}

  void Deliver(std::shared_ptr<const ScreenPicture> picture,
               std::chrono::steady_clock::time_point at, bool unchanged) override;

  void RequestRefreshFrame() override {
    if (refresh_) refresh_();
  }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

 private:
  std::function<void()> refresh_;
};

}  // namespace tovrin::session
