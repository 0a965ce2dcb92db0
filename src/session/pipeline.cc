#include "session/pipeline.h"

#include <api/video/video_frame.h>
#include <pthread.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "session/frame_schedule.h"
#include "session/rtc_frames.h"

namespace tovrin::session {
namespace {

// How long a still screen with the cursor drawn in goes without asking for the pointer.
constexpr auto kPointerLook = std::chrono::milliseconds(250);

}  // namespace

Pipeline::Pipeline(desktop::Desktop& desktop, rtc::scoped_refptr<ScreenSource> source,
                   std::shared_ptr<MediaLink> link, PipelineCallbacks callbacks)
    : desktop_(desktop),
      source_(std::move(source)),
      link_(std::move(link)),
      callbacks_(std::move(callbacks)) {
  // These outlive the pipeline in frames the stack still holds, so they capture copies,
  // never the pipeline itself.
  link_->poke = [wake = wake_] { wake->Notify(); };
  link_->onEncoder = callbacks_.onEncoder;
  link_->onFailure = [wake = wake_, failed = callbacks_.onFailure](const base::Error& e) {
    if (failed) failed(e);
    wake->Notify();  // the task notices the failure and ends
  };
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::update(const std::function<void(MediaSettings&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(settings_);
    ++settingsVersion_;
  }
  poke();
}

void Pipeline::start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Pipeline::stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  wake_->Notify();
  task_.join();
}

void Pipeline::health(const std::string& word) {
  if (lastHealth_ == word) return;
  lastHealth_ = word;
  if (callbacks_.onHealth) callbacks_.onHealth(word);
}

void Pipeline::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "tovrin-video");
  using Clock = PipelineClock;
  FrameSchedule schedule(Clock::now());
  ScaleBuffer scaler;
  ScreenBufferPool buffers;
  std::optional<desktop::Point> lastPointer;
  std::optional<desktop::Screen> lastScreen;
  auto nextTick = Clock::now() + schedule.Period();
  MediaSettings s;
  std::uint64_t seen = 0;
  rtc::scoped_refptr<ScreenBuffer> lastSent;  // the picture a still screen repeats
  auto send = [&](rtc::scoped_refptr<ScreenBuffer> buffer, std::int64_t at = rtc::TimeMicros()) {
    source_->Deliver(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(at).build());
    lastSent = std::move(buffer);
  };

  // A desktop that tells of its changes lets a still screen go without the frame clock:
  // between changes the task rests until one comes. With the cursor drawn in, the rest
  // lasts at most kPointerLook, since only asking sees a pointer moved by someone else.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  auto resting = std::make_shared<std::atomic<bool>>(false);
  const bool told = desktop_.OnChange([wake = wake_, changed, resting] {
    changed->store(true);
    if (resting->load()) wake->Notify();
  });
  bool rest = false;
  Clock::time_point restUntil{};

  while (!stop.stop_requested()) {
    auto until = nextTick;
    if (rest) {
      resting->store(true);
      // A change since the last look at the screen ends the rest before it starts.
      if (!changed->load()) until = std::max(nextTick, restUntil);
      rest = false;
    }
    auto wait = until - Clock::now();
    if (wait > std::chrono::nanoseconds::zero()) wake_->WaitFor(wait, stop);
    resting->store(false);
    if (stop.stop_requested()) break;
    auto now = Clock::now();
    if (now >= nextTick) {
      nextTick += schedule.Period();
      if (nextTick < now) nextTick = now + schedule.Period();  // fell behind: skip ticks
    }
    if (link_->failed.load()) {
      health("failed");
      break;
    }

    {
      // The settings (with the codec's parameters) are copied only when they changed.
      std::lock_guard lock(mu_);
      if (settingsVersion_ != seen) {
        s = settings_;
        seen = settingsVersion_;
      }
    }
    if (schedule.SetFramerate(s.framerate)) nextTick = now + schedule.Period();
    if (!s.codec || !s.connected) continue;
    if (s.paused) {
      health("paused");
      schedule.Pause();
      continue;
    }
    if (schedule.Throttled(now, link_->keyframe.load())) continue;

    changed->store(false);  // a change from here on is seen before any rest
    double damage = desktop_.TakeDamage();
    if (s.bakeCursor) {
      if (auto p = desktop_.Pointer();
          p && (!lastPointer || p->X != lastPointer->X || p->Y != lastPointer->Y)) {
        damage = std::max(damage, 0.000001);
        lastPointer = p;
      }
    }
    bool key = link_->keyframe.exchange(false);
    auto decision = schedule.Decide(now, damage, key);
    if (!decision.Capture) {
      if (decision.Idle) health("idle");
      if (decision.Refresh && lastSent) {
        // The held buffer may still be with the stack: the repeat is a copy, never a key.
        auto again = buffers.Take();
        again->Fill(lastSent->View(), link_, false);
        send(again);
        schedule.Encoded(Clock::now());
      }
      if (told && schedule.Quiet()) {
        auto due = schedule.RefreshDue();
        if (lastHealth_ != "idle") due = std::min(due, schedule.IdleDue());
        if (s.bakeCursor) due = std::min(due, now + kPointerLook);
        rest = true;
        restUntil = due;
      }
      continue;
    }
    if (damage > 0 && callbacks_.onActivity) callbacks_.onActivity(damage);

    schedule.CaptureStarted(Clock::now());
    auto captured = desktop_.Capture();
    std::int64_t capturedAt = rtc::TimeMicros();
    if (!captured) {
      if (schedule.CaptureFailed()) {
        health("failed");
        if (callbacks_.onFailure) callbacks_.onFailure(captured.error());
        break;
      }
      if (key) link_->keyframe.store(true);  // a consumed request survives the failure
      continue;
    }
    encode::Frame frame = *captured;

    desktop::Screen screen = desktop_.Screen();
    if (!lastScreen || screen.Width != lastScreen->Width || screen.Height != lastScreen->Height ||
        screen.Name != lastScreen->Name || screen.Resized != lastScreen->Resized) {
      lastScreen = screen;
      if (callbacks_.onScreen) callbacks_.onScreen(screen);
    }
    if (s.bakeCursor) {
      auto pointer = desktop_.Pointer();
      auto cursor = desktop_.Cursor();
      if (pointer && cursor) {
        // The desktop lends its capture buffer until the next capture; drawing into it
        // saves a copy of the whole screen.
        bakeCursor(const_cast<std::uint8_t*>(frame.Pix.data()), frame.Width, frame.Height,
                   frame.Stride, *cursor, *pointer);
      }
    }
    StreamDimensions size = fitWithin(frame.Width, frame.Height, s.target);
    if (size.Width < 2 || size.Height < 2) continue;  // nothing a codec could carry
    if (size.Width != frame.Width || size.Height != frame.Height) {
      frame = scaleFrame(frame, size.Width, size.Height, scaler);
    }

    link_->bitrateBound.store(s.bitrate);
    link_->framerate.store(s.framerate > 0 ? s.framerate : schedule.Framerate());
    auto buffer = buffers.Take();
    buffer->Fill(frame, link_, key || schedule.Force());
    send(buffer, capturedAt);
    health("running");
    schedule.Encoded(Clock::now());
  }
}

}  // namespace tovrin::session
