// The session's periodic timers, and the status ticker: whether input is allowed and the
// clipboard's changes, looked at twice a second while the control channel is open.
#include "session/session_rtc.h"

namespace tovrin::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kStatusPeriod = 500ms;

}  // namespace

std::function<void()> RtcSession::every(std::chrono::nanoseconds period, SessionPost::Work work) {
  return opts_.Loop->Every(
      std::chrono::duration_cast<base::Loop::Duration>(period),
      [self = weak_from_this(), work = std::move(work)] { SessionPost::runNow(self, work); });
}

void RtcSession::startStatusUpdates() {
  if (stopStatusTicker_) return;
  clipboard_->Begin();
  stopStatusTicker_ = every(kStatusPeriod, [](RtcSession& s) {
    s.input_->SendStatus();
    s.clipboard_->Check();
  });
}

}  // namespace tovrin::session
