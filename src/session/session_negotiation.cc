// Negotiation on the stack: the host's offers, the browser's answers and candidates, the ICE
// connection's states and the restart after a network drop. The stack answers on its own
// threads; every answer is posted to the loop for the peer connection it belongs to.
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <media/sctp/sctp_transport_internal.h>

#include "base/json_read.h"
#include "session/session_rtc.h"

namespace tovrin::session {

using namespace std::chrono_literals;

void Observer::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string line;
  if (!candidate || !candidate->ToString(&line) || line.empty()) return;
  json message = {{"type", "ice-candidate"},
                  {"candidate", line},
                  {"sdpMid", candidate->sdp_mid()},
                  {"sdpMLineIndex", std::max(candidate->sdp_mline_index(), 0)}};
  onLoop([message](RtcSession& s) { s.localCandidate(message); });
}

void Observer::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  onLoop([state](RtcSession& s) { s.iceStateChanged(state); });
}

void Observer::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  if (state != webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) return;
  onLoop([](RtcSession& s) { s.peerConnected(); });
}

namespace {

// Hand the stack's asynchronous results on.
class LocalDone : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalDone(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

class RemoteDone : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteDone(std::function<void(webrtc::RTCError)> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(std::move(error)); }

 private:
  std::function<void(webrtc::RTCError)> done_;
};

class OfferDone : public webrtc::CreateSessionDescriptionObserver {
 public:
  OfferDone(std::function<void(webrtc::SessionDescriptionInterface*)> ok,
            std::function<void(webrtc::RTCError)> failed)
      : ok_(std::move(ok)), failed_(std::move(failed)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override { ok_(description); }
  void OnFailure(webrtc::RTCError error) override { failed_(std::move(error)); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> ok_;
  std::function<void(webrtc::RTCError)> failed_;
};

std::string offerStep(bool restart) { return restart ? "restart offer: " : "offer: "; }

}  // namespace

void RtcSession::createOffer(bool restart) {
  if (stopped()) return;
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.ice_restart = restart;
  auto done = rtc::make_ref_counted<OfferDone>(
      [post = poster(), peer = peer_.get(), restart](webrtc::SessionDescriptionInterface* made) {
        auto owned = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(made);
        post(peer, [owned, restart](RtcSession& s) { s.offerCreated(std::move(*owned), restart); });
      },
      [post = poster(), peer = peer_.get(), restart](webrtc::RTCError error) {
        post(peer, [text = errorText(error), restart](RtcSession& s) {
          s.failNegotiation(offerStep(restart) + text);
        });
      });
  peer_->CreateOffer(done.get(), options);
}

void RtcSession::offerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                              bool restart) {
  std::string sdp;
  description->ToString(&sdp);
  auto done = rtc::make_ref_counted<LocalDone>(
      [post = poster(), peer = peer_.get(), restart, sdp](webrtc::RTCError error) {
        std::string text = error.ok() ? "" : errorText(error);
        post(peer, [restart, sdp, text](RtcSession& s) {
          if (!text.empty()) return s.failNegotiation(offerStep(restart) + text);
          s.offerSent(sdp, restart);
        });
      });
  peer_->SetLocalDescription(
      std::move(description),
      rtc::scoped_refptr<webrtc::SetLocalDescriptionObserverInterface>(done));
}

// The offer is the local description: the browser gets it, then the candidates held for it.
void RtcSession::offerSent(const std::string& sdp, bool restart) {
  if (!restart) {
    send({{"type", "offer"},
          {"sdp", sdp},
          {"hostCapabilities", hostCapabilities(*opts_.Encoders, display_->Screen().Width,
                                                display_->Screen().Height)}});
    return;
  }
  send({{"type", "offer"}, {"sdp", sdp}, {"restart", true}});
  for (auto& held : negotiation_.restartOffered()) send(std::move(held));
}

void RtcSession::HandleSignal(const json& message) {
  if (!negotiation_.readsSignals()) return;
  auto type = base::KeyAs<std::string>(message, "type");
  if (type == "answer") {
    auto answer = negotiation_.takeAnswer();
    if (answer == Negotiation::Answer::ignored) return;
    applyAnswer(base::KeyAs<std::string>(message, "sdp").value_or(""),
                answer == Negotiation::Answer::restart);
  } else if (type == "ice-candidate") {
    if (base::KeyAs<std::string>(message, "candidate").value_or("").empty()) return;
    if (!negotiation_.deferRemote(message)) addCandidate(message);
  }
}

void RtcSession::applyAnswer(const std::string& sdp, bool restart) {
  std::optional<AnsweredCodec> chosen;
  if (!restart) {
    chosen = answeredCodec(sdp);
    if (!chosen) {
      return finish("session.failed", kBrowserCodecMessage, "negotiation-failed",
                    "answer negotiated no video codec");
    }
    // A larger message would make the stack close the channel it was sent on. 0 is no limit
    // of the browser's; the stack has its own.
    const std::uint64_t said = answeredMaxMessageSize(sdp);
    const std::uint64_t own = cricket::kSctpSendBufferSize;
    channels_.SetMessageLimit(static_cast<std::size_t>(said == 0 ? own : std::min(said, own)));
  }
  webrtc::SdpParseError parseError;
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parseError);
  std::string step = restart ? "restart answer: " : "answer: ";
  if (!description) return failNegotiation(step + parseError.description);
  auto done = rtc::make_ref_counted<RemoteDone>(
      [post = poster(), peer = peer_.get(), step, chosen](webrtc::RTCError error) {
        std::string text = error.ok() ? "" : errorText(error);
        post(peer, [step, chosen, text](RtcSession& s) {
          if (!text.empty()) return s.failNegotiation(step + text);
          if (chosen) return s.firstAnswerApplied(*chosen);
          s.addCandidates(s.negotiation_.applied());
        });
      });
  peer_->SetRemoteDescription(
      std::move(description),
      rtc::scoped_refptr<webrtc::SetRemoteDescriptionObserverInterface>(done));
}

void RtcSession::firstAnswerApplied(const AnsweredCodec& chosen) {
  quality_->SetCodec(chosen.Codec);
  std::string parameters;
  for (const auto& [k, v] : chosen.Codec.Parameters) {
    parameters += (parameters.empty() ? "" : " ") + k + ":" + v;
  }
  base::Logf("answer selected {} map[{}] (payload type {})", chosen.Codec.Name, parameters,
             chosen.PayloadType);
  // Before the capture counts as started: this first time the settings apply even while
  // the viewer is hidden.
  quality_->Apply("");
  auto waiting = negotiation_.applied();
  bool visible = quality_->Visible();
  pipe_->update([visible](MediaSettings& m) { m.paused = !visible; });
  pipe_->start();
  display_->Reconcile();
  addCandidates(waiting);
}

void RtcSession::addCandidate(const json& message) {
  std::string mid;
  base::ReadKey(message, "sdpMid", mid);
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      mid, candidateLineIndex(message), base::KeyAs<std::string>(message, "candidate").value_or(""),
      &parseError));
  if (!candidate) {
    if (!negotiation_.restarted()) failNegotiation("add candidate: " + parseError.description);
    return;
  }
  peer_->AddIceCandidate(std::move(candidate),
                         [post = poster(), peer = peer_.get()](webrtc::RTCError error) {
                           if (error.ok()) return;
                           post(peer, [text = errorText(error)](RtcSession& s) {
                             if (!s.negotiation_.restarted()) {
                               s.failNegotiation("add candidate: " + text);
                             }
                           });
                         });
}

void RtcSession::addCandidates(const std::vector<json>& candidates) {
  for (const auto& c : candidates) {
    if (stopped()) return;
    addCandidate(c);
  }
}

void RtcSession::localCandidate(json message) {
  if (!negotiation_.holdLocal(message)) send(std::move(message));
}

void RtcSession::peerConnected() {
  if (!pipe_) return;
  pipe_->update([](MediaSettings& m) { m.connected = true; });
  pipe_->requestKeyframe();
}

void RtcSession::iceStateChanged(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface;
  switch (state) {
    case S::kIceConnectionConnected:
    case S::kIceConnectionCompleted:
      cancel(cancelRecovery_);
      cancel(cancelRestart_);
      if (owner && owner->OnState) owner->OnState(true);
      send({{"type", "session.started"}});
      return;
    case S::kIceConnectionDisconnected:
      opts_.Desktop->ReleaseAll();
      send({{"type", "session.recovering"}});
      // One restart per drop: the media time-out runs from the first disconnection.
      if (cancelRecovery_) return;
      cancelRecovery_ = after(8s, [](RtcSession& s) {
        s.cancelRecovery_ = nullptr;
        s.finish("session.failed", kMediaTimeoutMessage, "media-timeout",
                 "media stayed disconnected for 8 seconds");
      });
      cancelRestart_ = after(2s, [](RtcSession& s) { s.restartICE(); });
      return;
    case S::kIceConnectionFailed:
    case S::kIceConnectionClosed:
      finish("session.failed", kMediaFailedMessage, "media-failed",
             std::string("connection state ") +
                 (state == S::kIceConnectionFailed ? "failed" : "closed"));
      return;
    default:
      return;
  }
}

void RtcSession::restartICE() {
  cancelRestart_ = nullptr;
  if (negotiation_.restart()) createOffer(true);
}

}  // namespace tovrin::session
