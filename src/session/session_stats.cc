// The stack's statistics for the measurements: the video's bytes sent.
#include <api/stats/rtcstats_objects.h>

#include "session/session_rtc.h"

namespace tovrin::session {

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

void RtcSession::videoBytesSent(std::function<void(std::optional<std::uint64_t>)> done) {
  peer_->GetStats(rtc::make_ref_counted<StatsReply>(std::move(done)).get());
}

}  // namespace tovrin::session
