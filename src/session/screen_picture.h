// Screen pictures on their way from the pipeline to the encoder: BGRX pixels of our own,
// with the key-frame wish and the capture time, the pool they go round in, and the sink the
// pipeline hands them to. The stack's adapter (rtc_frames.h) is one such sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/frame.h"
#include "session/media_link.h"

namespace tovrin::session {

class ScreenPicture {
 public:
  // Copies a frame in, reusing the pixel storage; key asks for a key frame.
  void Fill(const frame::Frame& frame, std::shared_ptr<MediaLink> link, bool key);
  frame::Frame View() const;
  int Width() const { return width_; }
  int Height() const { return height_; }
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

// A few pictures that go round: one is filled again as soon as nobody else holds it. A
// picture handed out may outlive the pool (the encoder may still hold it).
class PicturePool {
 public:
  std::shared_ptr<ScreenPicture> Take();

 private:
  struct Slot {
    ScreenPicture picture;
    // Cleared (release) when the last holder lets go, so that the next filling sees
    // every read of the holders done.
    std::atomic<bool> held{false};
  };
  std::vector<std::shared_ptr<Slot>> slots_;
};

// Where the pipeline's pictures go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // at: when the picture was taken, or now for a still picture sent again; unchanged: the
  // same picture as the one before, which the encoder may repeat without encoding it.
  virtual void Deliver(std::shared_ptr<const ScreenPicture> picture,
                       std::chrono::steady_clock::time_point at, bool unchanged) = 0;
};

}  // namespace tovrin::session
