#include "session/pipeline_task.h"

#include <pthread.h>

#include <algorithm>

namespace tovrin::session {
namespace {

// How long a still screen with the cursor drawn in goes without asking for the pointer.
constexpr auto kPointerLook = std::chrono::milliseconds(250);

}  // namespace

PipelineTask::PipelineTask(Pipeline& pipeline)
    : desktop_(pipeline.desktop_),
      sink_(pipeline.sink_),
      link_(pipeline.link_),
      callbacks_(pipeline.callbacks_),
      pipeline_(pipeline),
      schedule_(Clock::now()),
      nextTick_(Clock::now() + schedule_.Period()) {
  told_ = desktop_.OnChange([wake = pipeline.wake_, changed = changed_, resting = resting_] {
    changed->store(true);
    if (resting->load()) wake->Notify();
  });
  // Without motion reports a rest with the cursor drawn in lasts at most kPointerLook,
  // since only asking sees a pointer moved at the computer.
  pointerTold_ = desktop_.OnPointerMotion(
      [wake = pipeline.wake_, moved = moved_, changed = changed_, resting = resting_] {
        moved->store(true);
        changed->store(true);
        if (resting->load()) wake->Notify();
      });
}

PipelineTask::~PipelineTask() { desktop_.OnPointerMotion(nullptr); }

void PipelineTask::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "tovrin-video");
  while (!stop.stop_requested()) {
    auto now = waitForRound(stop);
    if (stop.stop_requested()) break;
    if (!round(now)) break;
  }
}

PipelineClock::time_point PipelineTask::waitForRound(std::stop_token stop) {
  auto until = nextTick_;
  // From listenFrom a change ends the wait too. A rest listens throughout. Between ticks a
  // change is taken as it comes once a frame interval has passed since the last capture, so
  // that a keystroke during the tail frames of the one before is not held for the clock.
  // Paused or without a peer, only the clock runs the rounds.
  auto listenFrom = schedule_.ChangeCapturedFrom();
  if (rest_) {
    listenFrom = Clock::time_point::min();
    if (!changed_->load()) until = std::max(nextTick_, restUntil_);
    rest_ = false;
  }
  auto waitUntil = [&](Clock::time_point t) {
    auto wait = t - Clock::now();
    return wait > std::chrono::nanoseconds::zero() && pipeline_.wake_->WaitFor(wait, stop);
  };
  const bool listen = live_ && listenFrom < until;
  if (!waitUntil(listen ? listenFrom : until) && listen) {
    resting_->store(true);
    // A change since the last look at the screen ends the wait before it starts.
    if (!changed_->load()) waitUntil(until);
    resting_->store(false);
  }
  auto now = Clock::now();
  if (now >= nextTick_) {
    nextTick_ += schedule_.Period();
    if (nextTick_ < now) nextTick_ = now + schedule_.Period();  // fell behind: skip ticks
  } else if (listen) {
    nextTick_ = now + schedule_.Period();  // the clock goes on from a change taken early
  }
  return now;
}

bool PipelineTask::round(Clock::time_point now) {
  if (link_->failed.load()) {
    report(Health::kFailed);
    return false;
  }
  live_ = false;
  if (!takeSettings(now)) return true;
  if (settings_.paused) {
    report(Health::kPaused);
    schedule_.Pause();
    return true;
  }
  live_ = true;
  if (schedule_.Throttled(now, link_->keyframe.load())) return true;

  changed_->store(false);  // a change from here on is seen before any rest
  const bool moved = moved_->exchange(false);
  if (moved && !settings_.bakeCursor) tellPointer(now);
  double damage = lookForChange(moved);
  bool key = link_->keyframe.exchange(false);
  auto decision = schedule_.Decide(now, damage, key);
  if (!decision.Capture) {
    stayStill(now, decision);
    return true;
  }
  if (damage > 0 && callbacks_.onActivity) callbacks_.onActivity(damage);
  return captureAndSend(key);
}

bool PipelineTask::takeSettings(Clock::time_point now) {
  pipeline_.copySettings(settingsSeen_, settings_);
  if (schedule_.SetFramerate(settings_.framerate)) nextTick_ = now + schedule_.Period();
  return settings_.codec && settings_.connected;
}

void PipelineTask::tellPointer(Clock::time_point now) {
  // Drawing the cursor in again starts from a position asked for anew.
  lastPointer_.reset();
  if (!callbacks_.onPointer) return;
  if (lastPointerNote_ && now - *lastPointerNote_ < schedule_.Period() * 3 / 4) {
    moved_->store(true);  // for the next tick: no rest before it
    changed_->store(true);
    return;
  }
  lastPointerNote_ = now;
  callbacks_.onPointer();
}

double PipelineTask::lookForChange(bool moved) {
  double damage = desktop_.TakeDamage();
  if (settings_.bakeCursor && (moved || !pointerTold_ || !lastPointer_)) {
    auto p = desktop_.Pointer();
    if (p && (!lastPointer_ || p->X != lastPointer_->X || p->Y != lastPointer_->Y)) {
      damage = std::max(damage, 0.000001);
    }
    if (p) lastPointer_ = p;
  }
  return damage;
}

void PipelineTask::stayStill(Clock::time_point now, FrameSchedule::Decision decision) {
  if (decision.Idle) report(Health::kIdle);
  if (decision.Refresh && lastSent_) {
    // The held buffer may still be with the stack: the repeat is a copy, never a key.
    auto again = pictures_.Take();
    again->Fill(lastSent_->View(), link_, false);
    again->SetCapturedAt(lastSent_->CapturedAt());
    send(again, Clock::now(), true);
    schedule_.Encoded(Clock::now());
  }
  if (told_ && schedule_.Quiet()) {
    auto due = schedule_.RefreshDue();
    if (!health_.Is(Health::kIdle)) due = std::min(due, schedule_.IdleDue());
    if (settings_.bakeCursor && !pointerTold_) due = std::min(due, now + kPointerLook);
    rest_ = true;
    restUntil_ = due;
  }
}

bool PipelineTask::captureAndSend(bool key) {
  const auto captureStart = Clock::now();
  schedule_.CaptureStarted(captureStart);
  auto captured = desktop_.Capture();
  const auto capturedAt = Clock::now();
  if (!captured) return captureFailed(captured.error(), key);
  if (link_->stages) link_->stages->AddCapture(capturedAt - captureStart);

  noteScreen();
  // The desktop lends its capture buffer until the next capture; drawing into it saves a
  // copy of the whole screen.
  if (settings_.bakeCursor) drawCursor(*captured);
  frame::Frame frame = *captured;
  StreamDimensions size = fitWithin(frame.Width, frame.Height, settings_.target);
  if (size.Width < 2 || size.Height < 2) return true;  // nothing a codec could carry
  if (size.Width != frame.Width || size.Height != frame.Height) {
    const auto scaleStart = Clock::now();
    frame = scaleFrame(frame, size.Width, size.Height, scaler_);
    if (link_->stages) link_->stages->AddScale(Clock::now() - scaleStart);
  }

  link_->bitrateBound.store(settings_.bitrate);
  link_->framerate.store(settings_.framerate > 0 ? settings_.framerate : schedule_.Framerate());
  auto picture = pictures_.Take();
  picture->Fill(frame, link_, key || schedule_.Force());
  picture->SetCapturedAt(capturedAt);
  send(std::move(picture), capturedAt);
  report(Health::kRunning);
  schedule_.Encoded(Clock::now());
  return true;
}

bool PipelineTask::captureFailed(const base::Error& error, bool key) {
  if (schedule_.CaptureFailed()) {
    report(Health::kFailed);
    if (callbacks_.onFailure) callbacks_.onFailure(error);
    return false;
  }
  if (key) link_->keyframe.store(true);  // a consumed request survives the failure
  return true;
}

void PipelineTask::noteScreen() {
  desktop::Screen screen = desktop_.Screen();
  if (!lastScreen_ || screen.Width != lastScreen_->Width || screen.Height != lastScreen_->Height ||
      screen.Name != lastScreen_->Name || screen.Resized != lastScreen_->Resized) {
    lastScreen_ = screen;
    if (callbacks_.onScreen) callbacks_.onScreen(screen);
  }
}

void PipelineTask::drawCursor(const frame::WritableFrame& frame) {
  // Where lookForChange found the pointer this round, or where it stayed since it was last
  // asked for: the server is asked once a frame at most.
  if (!lastPointer_) return;
  auto cursor = desktop_.Cursor();
  if (cursor) bakeCursor(frame, *cursor, *lastPointer_);
}

void PipelineTask::send(std::shared_ptr<ScreenPicture> picture, Clock::time_point at,
                        bool unchanged) {
  lastSent_ = picture;
  sink_.Deliver(std::move(picture), at, unchanged);
}

void PipelineTask::report(Health health) {
  if (!health_.Changed(health)) return;
  if (link_->measure) link_->measure->setHealth(health);
  if (callbacks_.onHealth) callbacks_.onHealth(health);
}

}  // namespace tovrin::session
