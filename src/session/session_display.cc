// The viewer surface in the running session: the desktop matched to the browser's window
// (applied 500 ms after the last change, undone when the browser leaves the mode), the
// "capture.status" that says what is captured, and the "measurement.status" replies.
#include <api/stats/rtcstats_objects.h>

#include "session/session_rtc.h"

namespace tovrin::session {

using namespace std::chrono_literals;

namespace {

// The stack's statistics, delivered on its signaling thread.
class StatsReply : public webrtc::RTCStatsCollectorCallback {
 public:
  using Done = std::function<void(std::optional<std::uint64_t>)>;
  explicit StatsReply(Done done) : done_(std::move(done)) {}

  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::optional<std::uint64_t> bytes;
    for (const auto* s : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (s->kind.is_defined() && *s->kind == "video" && s->bytes_sent.is_defined()) {
        bytes = *s->bytes_sent;
      }
    }
    done_(bytes);
  }

 private:
  Done done_;
};

}  // namespace

// A quality message's viewport fields make the new surface; a changed display mode lets a
// failed matched display be tried again.
void RtcSession::updateViewport(const QualityMessage& m) {
  const std::string before = viewport_.Display;
  viewport_ =
      ParseSurface(SurfaceRecord(viewport_, m.ViewportWidth, m.ViewportHeight, m.DisplayMode,
                                 m.CssWidth, m.CssHeight, m.DevicePixelRatio));
  if (viewport_.Display != before && matchedUnavailable_ == "failed") matchedUnavailable_.clear();
}

void RtcSession::prepareInitialDisplay() {
  if (auto matched = viewport_.Matched()) {
    if (!caps_.Resizable) {
      matchedUnavailable_ = "unsupported";
    } else if (auto st = opts_.Desktop->Resize(matched->Width, matched->Height); !st) {
      base::Logf("matched desktop {}x{}: {}", matched->Width, matched->Height, st.error());
      matchedUnavailable_ = "failed";
    }
  }
  screen_ = opts_.Desktop->Screen();
  if (debugMedia()) {
    const auto& v = viewport_;
    base::Logf(
        "viewer surface {{Width:{} Height:{} Fit:{} Display:{} CSSWidth:{} CSSHeight:{} "
        "DevicePixelRatio:{}}}; matched unavailable {}; screen {{Width:{} Height:{} Name:{} "
        "Resized:{}}}",
        v.Width, v.Height, v.Fit, v.Display, v.CSSWidth, v.CSSHeight, v.DevicePixelRatio,
        base::Quoted(matchedUnavailable_), screen_.Width, screen_.Height, screen_.Name,
        screen_.Resized);
  }
}

// Window resizes come in bursts: one reconciliation 500 ms after the last message.
void RtcSession::scheduleDisplayReconcile() {
  cancel(cancelDebounce_);
  cancelDebounce_ = after(500ms, [](RtcSession& s) {
    s.cancelDebounce_ = nullptr;
    s.reconcileDisplay();
  });
}

void RtcSession::reconcileDisplay() {
  if (stopped() || !captureStarted()) return;
  if (auto matched = viewport_.Matched()) {
    if (!caps_.Resizable) {
      if (matchedUnavailable_ == "unsupported") return;
      matchedUnavailable_ = "unsupported";
      sendCaptureStatus();
      return;
    }
    // A failed attempt is made again only after the browser switched modes.
    if (!matchedUnavailable_.empty()) return;
    if (screen_.Resized && screen_.Width == matched->Width && screen_.Height == matched->Height) {
      return;
    }
    opts_.Desktop->ReleaseAll();
    if (auto st = opts_.Desktop->Resize(matched->Width, matched->Height); !st) {
      base::Logf("matched desktop {}x{}: {}", matched->Width, matched->Height, st.error());
      matchedUnavailable_ = "failed";
      sendCaptureStatus();
    }
    resized();
    return;
  }
  if (!screen_.Resized) return;
  opts_.Desktop->ReleaseAll();
  if (auto st = opts_.Desktop->RestoreSize(); !st) {
    base::Logf("restore desktop size: {}", st.error());
  }
  resized();
}

// The pipeline sees the new size on its next capture and reports it.
void RtcSession::resized() {
  if (pipe_) pipe_->requestKeyframe();
}

void RtcSession::sendCaptureStatus() {
  if (stopped() || captureHealth_ == "failed" || screen_.Width == 0) return;
  json snapshot = measure_->snapshot(Measurement::Clock::now());
  CaptureStatus status;
  status.State = captureHealth_;
  status.Screen = screen_;
  status.CaptureWidth = snapshot["captureWidth"];
  status.CaptureHeight = snapshot["captureHeight"];
  status.MatchedWanted = viewport_.Matched().has_value();
  status.MatchedUnavailable = matchedUnavailable_;
  sendJSON(channels_.control(), CaptureStatusMessage(status));
}

void RtcSession::sendMeasurement() {
  const auto now = Measurement::Clock::now();
  if (!pipe_ || !peer_) return;
  if (measurePending_ || (lastMeasurement_ && now - *lastMeasurement_ < 900ms)) return;
  auto* control = channels_.control();
  if (!control || control->state() != webrtc::DataChannelInterface::kOpen ||
      control->buffered_amount() >= 65536) {
    return;
  }
  lastMeasurement_ = now;
  sendCaptureStatus();
  json reply = measure_->snapshot(now);
  reply["type"] = "measurement.status";
  reply["sourceWidth"] = screen_.Width;
  reply["sourceHeight"] = screen_.Height;
  reply["hostOS"] = opts_.Host.OS;
  reply["hostArchitecture"] = opts_.Host.Architecture;
  reply["agentVersion"] = opts_.Host.AgentVersion;
  reply["encoderVersion"] = encoderName_.empty() ? opts_.Encoders->Version() : encoderName_;
  const MediaLink& link = pipe_->link();
  reply["framesEncoded"] = link.framesEncoded.load();
  reply["totalEncodeTimeMs"] = Milliseconds(std::chrono::microseconds(link.encodeMicros.load()));
  reply["totalPacketSendDelayMs"] = nullptr;
  reply["bytesSent"] = nullptr;
  measurePending_ = true;
  auto done = [post = poster(), control,
               reply = std::move(reply)](std::optional<std::uint64_t> bytes) mutable {
    if (bytes) reply["bytesSent"] = *bytes;
    post([control, reply = std::move(reply)](RtcSession& s) mutable {
      s.measurePending_ = false;
      if (s.channels_.control() != control) return;
      s.sendJSON(control, reply);
    });
  };
  peer_->GetStats(rtc::make_ref_counted<StatsReply>(std::move(done)).get());
}

}  // namespace tovrin::session
