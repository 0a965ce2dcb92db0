#include "session/viewer_display.h"

#include <utility>

#include "base/log.h"
#include "session/answer.h"
#include "session/session.h"

namespace tovrin::session {

using namespace std::chrono_literals;

ViewerDisplay::ViewerDisplay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels,
                             const nlohmann::json& surface, bool resizable, Seams seams)
    : desktop_(std::move(desktop)),
      channels_(channels),
      resizable_(resizable),
      seams_(std::move(seams)),
      surface_(ParseSurface(surface)) {}

void ViewerDisplay::Update(const QualityMessage& m) {
  const std::string before = surface_.Display;
  surface_ = ParseSurface(SurfaceRecord(surface_, m.ViewportWidth, m.ViewportHeight, m.DisplayMode,
                                        m.CssWidth, m.CssHeight, m.DevicePixelRatio));
  if (surface_.Display != before && unavailable_ == MatchedUnavailable::failed) {
    unavailable_ = MatchedUnavailable::none;
  }
}

void ViewerDisplay::Prepare() {
  if (auto matched = surface_.Matched()) {
    if (!resizable_) {
      unavailable_ = MatchedUnavailable::unsupported;
    } else if (auto st = desktop_->Resize(matched->Width, matched->Height); !st) {
      base::Logf("matched desktop {}x{}: {}", matched->Width, matched->Height, st.error());
      unavailable_ = MatchedUnavailable::failed;
    }
  }
  screen_ = desktop_->Screen();
  if (debugMedia()) {
    const auto& v = surface_;
    base::Logf(
        "viewer surface {{Width:{} Height:{} Fit:{} Display:{} CSSWidth:{} CSSHeight:{} "
        "DevicePixelRatio:{}}}; matched unavailable {}; screen {{Width:{} Height:{} Name:{} "
        "Resized:{}}}",
        v.Width, v.Height, v.Fit, v.Display, v.CSSWidth, v.CSSHeight, v.DevicePixelRatio,
        base::Quoted(MatchedUnavailableWord(unavailable_)), screen_.Width, screen_.Height,
        screen_.Name, screen_.Resized);
  }
}

void ViewerDisplay::ScheduleReconcile() {
  if (cancelReconcile_) std::exchange(cancelReconcile_, nullptr)();
  cancelReconcile_ = seams_.after(500ms, [this] {
    cancelReconcile_ = nullptr;
    Reconcile();
  });
}

void ViewerDisplay::unavailable(MatchedUnavailable why) {
  unavailable_ = why;
  SendStatus();
}

void ViewerDisplay::Reconcile() {
  if (!seams_.captureStarted()) return;
  if (auto matched = surface_.Matched()) {
    if (!resizable_) {
      if (unavailable_ != MatchedUnavailable::unsupported) {
        unavailable(MatchedUnavailable::unsupported);
      }
      return;
    }
    // A failed attempt is made again only after the browser switched modes.
    if (unavailable_ != MatchedUnavailable::none) return;
    if (screen_.Resized && screen_.Width == matched->Width && screen_.Height == matched->Height) {
      return;
    }
    desktop_->ReleaseAll();
    if (auto st = desktop_->Resize(matched->Width, matched->Height); !st) {
      base::Logf("matched desktop {}x{}: {}", matched->Width, matched->Height, st.error());
      unavailable(MatchedUnavailable::failed);
    }
    // The pipeline sees the new size on its next capture and reports it.
    seams_.keyframe();
    return;
  }
  if (!screen_.Resized) return;
  desktop_->ReleaseAll();
  if (auto st = desktop_->RestoreSize(); !st) base::Logf("restore desktop size: {}", st.error());
  seams_.keyframe();
}

bool ViewerDisplay::ScreenChanged(const desktop::Screen& screen) {
  if (screen.Width == screen_.Width && screen.Height == screen_.Height &&
      screen.Name == screen_.Name && screen.Resized == screen_.Resized) {
    return false;
  }
  screen_ = screen;
  return true;
}

void ViewerDisplay::HealthChanged(Health health) {
  health_ = health;
  SendStatus();
}

void ViewerDisplay::SendStatus() {
  if (health_ == Health::kFailed || screen_.Width == 0) return;
  nlohmann::json snapshot = seams_.measure->snapshot(Measurement::Clock::now());
  CaptureStatus status;
  status.State = health_;
  status.Screen = screen_;
  status.CaptureWidth = snapshot["captureWidth"];
  status.CaptureHeight = snapshot["captureHeight"];
  status.MatchedWanted = surface_.Matched().has_value();
  status.MatchedUnavailable = unavailable_;
  channels_.Send(Channel::control, CaptureStatusMessage(status));
}

void ViewerDisplay::Stop() {
  if (cancelReconcile_) std::exchange(cancelReconcile_, nullptr)();
  if (screen_.Resized || desktop_->Screen().Resized) {
    if (auto st = desktop_->RestoreSize(); !st) base::Logf("restore desktop size: {}", st.error());
  }
}

}  // namespace tovrin::session
