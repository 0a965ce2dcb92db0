// The session on libwebrtc, shared by the files that implement it: negotiation and the
// connection's life (session_rtc.cc) and the quality policy with its messages
// (session_quality.cc). Everything here runs on the agent's loop unless it says otherwise.
#pragma once

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>

#include <atomic>
#include <memory>

#include "base/log.h"
#include "session/pipeline.h"
#include "session/quality.h"
#include "session/rtc_factory.h"
#include "session/rtc_frames.h"
#include "session/session.h"
#include "session/session_texts.h"

namespace tovrin::session {

using json = nlohmann::json;

class RtcSession;

// Receives the stack's events on its threads and posts them to the loop.
class Observer : public webrtc::PeerConnectionObserver {
 public:
  Observer(std::weak_ptr<RtcSession> session, std::function<void(std::function<void()>)> post)
      : session_(std::move(session)), post_(std::move(post)) {}
  void Attach(webrtc::PeerConnectionInterface* peer) { peer_ = peer; }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;

 private:
  template <typename F>
  void onLoop(F work);

  std::weak_ptr<RtcSession> session_;
  std::function<void(std::function<void()>)> post_;
  std::atomic<webrtc::PeerConnectionInterface*> peer_{nullptr};
};

// Receives a data channel's messages on the stack's thread and posts them to the loop.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(std::weak_ptr<RtcSession> session,
                  std::function<void(std::function<void()>)> post)
      : session_(std::move(session)), post_(std::move(post)) {}
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override;

 private:
  std::weak_ptr<RtcSession> session_;
  std::function<void(std::function<void()>)> post_;
};

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  explicit RtcSession(Options options) : opts_(std::move(options)) {}

  Session* owner = nullptr;  // the public face whose callbacks are called

  void Start();
  void HandleSignal(const json& message);
  void Stop();
  void finish(const std::string& type, const std::string& message, const std::string& reason,
              const std::string& detail);

  // On the loop, from the observer.
  bool current(webrtc::PeerConnectionInterface* peer) const {
    return !stopped_ && peer_ && peer_.get() == peer;
  }
  void localCandidate(json message);
  void iceStateChanged(webrtc::PeerConnectionInterface::IceConnectionState state);
  void peerConnected();
  // A message of the browser on the control channel.
  void receive(const std::string& text);

  // The quality policy (session_quality.cc).
  void applyQuality(const std::string& reason);
  void captureActivity(double damage);
  void setViewerVisible(bool visible);

 private:
  void failNegotiation(const std::string& detail) {
    finish("session.failed", kNegotiationFailedMessage, "negotiation-failed", detail);
  }
  void createOffer(bool restart);
  void offerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description, bool restart);
  void applyAnswer(const std::string& sdp, bool restart);
  void addCandidate(const json& candidate);
  void flushCandidates();
  void restartICE();
  void sendQualityStatus(const QualityStatus& status);
  void autoStep(const AutoStep& step);
  // One JSON text on an open channel; false when it could not be sent.
  bool sendJSON(webrtc::DataChannelInterface* channel, const std::string& text);
  void send(json message) {
    if (owner && owner->OnSignal) owner->OnSignal(std::move(message));
  }
  template <typename F>
  void post(F work) {
    std::weak_ptr<RtcSession> self = weak_from_this();
    opts_.Post([self, work = std::move(work)]() mutable {
      if (auto s = self.lock()) work(*s);
    });
  }
  static void cancel(std::function<void()>& timer) {
    if (timer) timer();
    timer = nullptr;
  }

  Options opts_;
  desktop::Capabilities caps_;
  bool stopped_ = false;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_;
  std::shared_ptr<Observer> observer_;
  rtc::scoped_refptr<ScreenSource> source_;
  std::unique_ptr<Pipeline> pipe_;
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels_;  // control first
  std::shared_ptr<ChannelObserver> controlObserver_;
  std::vector<json> pendingCandidates_;
  bool remoteReady_ = false;
  bool answerAccepted_ = false;
  bool restartPending_ = false;
  bool iceRestarted_ = false;
  std::vector<json> heldCandidates_;
  bool holdCandidates_ = false;
  std::function<void()> cancelDeadline_, cancelRecovery_, cancelRestart_, cancelDemotion_;
  std::optional<encode::Codec> codec_;
  bool captureStarted_ = false;
  std::string captureHealth_ = "starting";
  desktop::Screen screen_;
  std::string encoderName_;
  QualityPolicy quality_{uptime};
  std::string constraint_;
};

}  // namespace tovrin::session
