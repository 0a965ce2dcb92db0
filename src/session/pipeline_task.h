// One run of the pipeline's video loop, as an object whose methods are the loop's steps:
// wait for the frame clock (or rest while the screen is still), take the settings, look
// for a change, then capture, draw the cursor, scale and hand the picture to the sink.
// It lives on the pipeline's task thread only; what it shares is in the MediaLink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "session/frame_schedule.h"
#include "session/frames.h"
#include "session/pipeline.h"
#include "session/screen_picture.h"

namespace tovrin::session {

class PipelineTask {
 public:
  explicit PipelineTask(Pipeline& pipeline);
  ~PipelineTask();
  PipelineTask(const PipelineTask&) = delete;
  PipelineTask& operator=(const PipelineTask&) = delete;

  // The loop, until stopped or the pipeline gives up.
  void Run(std::stop_token stop);

 private:
  using Clock = PipelineClock;

  // Waits for the next tick, a wake-up or the end of a rest, then moves the clock on.
  Clock::time_point waitForRound(std::stop_token stop);
  // One round; false when the pipeline gives up for good.
  bool round(Clock::time_point now);
  // Takes changed settings and re-times the clock; false while no frame is wanted.
  bool takeSettings(Clock::time_point now);
  // Damage, with a pointer moved counted as a tiny change when the cursor is drawn in.
  double lookForChange(bool moved);
  // A pointer moved while the cursor is not drawn in is told at most once in 3/4 of a
  // frame interval; a later move waits for the frame clock.
  void tellPointer(Clock::time_point now);
  // Nothing to capture: report idleness, repeat a still picture when due, and plan a
  // rest when the desktop tells of its changes.
  void stayStill(Clock::time_point now, FrameSchedule::Decision decision);
  // false when the capture failed for the last time.
  bool captureAndSend(bool key);
  bool captureFailed(const base::Error& error, bool key);
  void noteScreen();
  void drawCursor(const frame::WritableFrame& frame);
  // unchanged: the same picture as the frame before, which the encoder may show again
  // without encoding it.
  void send(std::shared_ptr<ScreenPicture> picture, Clock::time_point at, bool unchanged = false);
  void report(Health health);

  desktop::Desktop& desktop_;
  FrameSink& sink_;
  const std::shared_ptr<MediaLink>& link_;
  const PipelineCallbacks& callbacks_;
  Pipeline& pipeline_;  // for its settings and wake queue

  FrameSchedule schedule_;
  HealthReport health_;
  ScaleBuffer scaler_;
  PicturePool pictures_;
  std::shared_ptr<const ScreenPicture> lastSent_;  // the picture a still screen repeats
  MediaSettings settings_;
  std::uint64_t settingsSeen_ = 0;
  std::optional<desktop::Point> lastPointer_;
  std::optional<desktop::Screen> lastScreen_;
  Clock::time_point nextTick_;

  // A desktop that tells of its changes lets a still screen go without the frame clock:
  // between changes the task rests until one comes. Shared with the desktop's callback.
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> resting_ = std::make_shared<std::atomic<bool>>(false);
  bool told_ = false;  // the desktop tells of its changes
  // The desktop tells of pointer motion: a still screen need not ask where the pointer is.
  std::shared_ptr<std::atomic<bool>> moved_ = std::make_shared<std::atomic<bool>>(false);
  bool pointerTold_ = false;
  std::optional<Clock::time_point> lastPointerNote_;
  bool rest_ = false;  // rest before the next round, until restUntil_ at the latest
  bool live_ = false;  // the last round found the pipeline wanted and not paused
  Clock::time_point restUntil_{};
};

}  // namespace tovrin::session
