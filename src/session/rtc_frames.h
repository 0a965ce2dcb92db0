// Screen frames on their way into the stack: BGRX pixels in a buffer of our own kind, so
// that the stack hands them unchanged to our encoder, and the track source the pipeline
// feeds them through.
#pragma once

#include <api/video/video_frame_buffer.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/ref_counted_object.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "session/media_link.h"

namespace tovrin::session {

class ScreenBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Only when the stack insists on planar pixels (it does not with our encoder).
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  // Copies a frame in, reusing the pixel storage; key asks for a key frame.
  void Fill(const frame::Frame& frame, std::shared_ptr<MediaLink> link, bool key);
  frame::Frame View() const;
  const std::shared_ptr<MediaLink>& Link() const { return link_; }
  bool Key() const { return key_; }
  // When the capture of these pixels completed; the measurement counts from it.
  void SetCapturedAt(std::chrono::steady_clock::time_point at) { capturedAt_ = at; }
  std::chrono::steady_clock::time_point CapturedAt() const { return capturedAt_; }

 private:
  std::vector<std::uint8_t> pix_;
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<MediaLink> link_;
  bool key_ = false;
  std::chrono::steady_clock::time_point capturedAt_{};
};

// A few buffers that go round: one is reused as soon as the stack let go of it.
class ScreenBufferPool {
 public:
  rtc::scoped_refptr<ScreenBuffer> Take();

 private:
  std::vector<rtc::scoped_refptr<rtc::RefCountedObject<ScreenBuffer>>> buffers_;
};

// The video track's source: frames come from the pipeline; the stack's wish for a fresh
// frame (a key frame asked for on a still screen) goes back to it.
class ScreenSource : public rtc::AdaptedVideoTrackSource {
 public:
  explicit ScreenSource(std::function<void()> refresh) : refresh_(std::move(refresh)) {}

  void Deliver(const webrtc::VideoFrame& frame) { OnFrame(frame); }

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
