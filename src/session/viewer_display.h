// The viewer's side of the picture: the browser's surface, the desktop matched to its
// window when it asks (applied 500 ms after the last change, undone when it leaves the
// mode, restored at the end), the screen as last seen, the capture's health, and the
// "capture.status" that says all this. Runs on the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "desktop/desktop.h"
#include "session/browser_messages.h"
#include "session/channel_port.h"
#include "session/measurement.h"
#include "session/surface.h"

namespace tovrin::session {

class ViewerDisplay {
 public:
  // A one-shot timer on the loop whose work runs only while the display exists; returns
  // its cancel.
  using After =
      std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)>;
  struct Seams {
    std::function<bool()> captureStarted;
    std::function<void()> keyframe;  // a new size: the picture starts afresh
    After after;
    std::shared_ptr<const Measurement> measure;  // the size captured
  };

  // surface: the announcement's; resizable: whether the desktop can take a matched size.
  ViewerDisplay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels,
                const nlohmann::json& surface, bool resizable, Seams seams);
  ViewerDisplay(const ViewerDisplay&) = delete;
  ViewerDisplay& operator=(const ViewerDisplay&) = delete;

  // Before the first offer: the matched size the surface asks for, and the screen.
  void Prepare();
  // A quality message's viewport fields make the new surface; a changed display mode lets
  // a failed matched display be tried again.
  void Update(const QualityMessage& message);
  // Window resizes come in bursts: one reconciliation 500 ms after the last message.
  void ScheduleReconcile();
  // The desktop's size made to follow the surface.
  void Reconcile();
  // The pipeline saw this screen; false when nothing changed.
  bool ScreenChanged(const desktop::Screen& screen);
  void HealthChanged(Health health);
  void SendStatus();
  // Ends the timer and gives the desktop its own size back.
  void Stop();

  const desktop::Screen& Screen() const { return screen_; }
  // The quality policy's target size on this surface and screen.
  StreamDimensions Target(bool reducedSize) const {
    return TargetDimensions(surface_, screen_, reducedSize);
  }

 private:
  void unavailable(MatchedUnavailable why);

  std::shared_ptr<desktop::Desktop> desktop_;
  ChannelPort& channels_;
  const bool resizable_;
  Seams seams_;
  ViewerSurface surface_;
  desktop::Screen screen_;
  Health health_ = Health::kStarting;
  MatchedUnavailable unavailable_ = MatchedUnavailable::none;
  std::function<void()> cancelReconcile_;
};

}  // namespace tovrin::session
