// The session on libwebrtc: its lifecycle, the connection and the wiring of its parts
// (clipboard_relay.h, cursor_relay.h, input_relay.h, file_relay.h, measurement_relay.h,
// viewer_display.h, quality_control.h),
// each of which keeps its own state and reaches the browser through a ChannelPort. Files:
//   session_rtc.cc          start in steps, the parts made and wired, finish and stop
//   session_negotiation.cc  offer, answers, candidates, ICE states and restarts
//   session_channels.cc     the data channels, their events and what arrives on them
//   session_input.cc        each browser message to the part of its concern; capabilities
//   session_relay.cc        the status ticker and the loop's timers for the session
//   session_stats.cc        the stack's statistics for the measurements
// Everything here runs on the agent's loop unless it says otherwise.
#pragma once

#include <api/jsep.h>
#include <api/peer_connection_interface.h>

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "session/answer.h"
#include "session/browser_messages.h"
#include "session/clipboard_relay.h"
#include "session/cursor_relay.h"
#include "session/file_relay.h"
#include "session/input_relay.h"
#include "session/measurement.h"
#include "session/measurement_relay.h"
#include "session/negotiation.h"
#include "session/pipeline.h"
#include "session/quality.h"
#include "session/quality_control.h"
#include "session/rtc_factory.h"
#include "session/rtc_frames.h"
#include "session/session.h"
#include "session/session_channels.h"
#include "session/session_post.h"
#include "session/session_texts.h"
#include "session/surface.h"
#include "session/viewer_display.h"

namespace tovrin::session {

using json = nlohmann::json;

// Receives the connection's events on the stack's threads and posts them to the loop for
// the peer connection it is attached to.
class Observer : public webrtc::PeerConnectionObserver {
 public:
  explicit Observer(SessionPost post) : post_(std::move(post)) {}
  void Attach(webrtc::PeerConnectionInterface* peer) { peer_ = peer; }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;

 private:
  void onLoop(SessionPost::Work work) { post_(peer_.load(), std::move(work)); }

  SessionPost post_;
  std::atomic<webrtc::PeerConnectionInterface*> peer_{nullptr};
};

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  explicit RtcSession(Options options)
      : opts_(std::move(options)),
        measure_(std::make_shared<Measurement>(Measurement::Clock::now())) {}

  Session* owner = nullptr;  // the public face whose callbacks are called

  void Start();
  void HandleSignal(const json& message);
  void Stop();
  void finish(const std::string& type, const std::string& message, const std::string& reason,
              const std::string& detail);

  bool stopped() const { return negotiation_.ended(); }
  // The session runs and the peer connection is its own.
  bool current(const webrtc::PeerConnectionInterface* peer) const {
    return !stopped() && peer_ && peer_.get() == peer;
  }

  // The connection's events, from the observer (session_negotiation.cc).
  void localCandidate(json message);
  void iceStateChanged(webrtc::PeerConnectionInterface::IceConnectionState state);
  void peerConnected();
  // The data channels' events (session_channels.cc).
  void channelOpened(Channel kind);
  void channelClosed(Channel kind);
  void receive(Channel kind, bool binary, const std::string& bytes);

 private:
  // The steps of Start (session_rtc.cc).
  bool desktopShowable();
  base::Status createConnection(webrtc::PeerConnectionFactoryInterface& factory,
                                std::shared_ptr<MediaLink> link);
  base::Status addVideo(webrtc::PeerConnectionFactoryInterface& factory,
                        const std::shared_ptr<MediaLink>& link);
  void createParts();
  void createPipeline(std::shared_ptr<MediaLink> link);
  void armDeadline();
  void screenChanged(const desktop::Screen& screen);

  // Negotiation (session_negotiation.cc).
  void failNegotiation(const std::string& detail) {
    finish("session.failed", kNegotiationFailedMessage, "negotiation-failed", detail);
  }
  void createOffer(bool restart);
  void offerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description, bool restart);
  void offerSent(const std::string& sdp, bool restart);
  void applyAnswer(const std::string& sdp, bool restart);
  void firstAnswerApplied(const AnsweredCodec& chosen);
  void addCandidate(const json& candidate);
  void addCandidates(const std::vector<json>& candidates);
  void restartICE();

  // The browser's messages (session_input.cc).
  void dispatch(const json& message);
  void handleCapabilities(const CapabilitiesMessage& message);
  void enableCursorChannel();

  // Input status and clipboard changes twice a second (session_relay.cc).
  void startStatusUpdates();

  // The stack's count of the video's bytes sent, to done on its thread (session_stats.cc).
  void videoBytesSent(std::function<void(std::optional<std::uint64_t>)> done);

  void send(json message) {
    if (owner && owner->OnSignal) owner->OnSignal(std::move(message));
  }
  // The capture starts with the first answer.
  bool captureStarted() const { return negotiation_.firstAnswerApplied(); }
  SessionPost poster() {
    return SessionPost(weak_from_this(),
                       [loop = opts_.Loop](std::function<void()> f) { loop->Post(std::move(f)); });
  }
  // The same for work that needs no session: a part's.
  std::function<void(std::function<void()>)> loopPost() {
    return [post = poster()](std::function<void()> f) {
      post([f = std::move(f)](RtcSession&) { f(); });
    };
  }
  // A one-shot timer whose work runs only if the session still runs; returns its cancel.
  std::function<void()> after(std::chrono::nanoseconds wait, SessionPost::Work work);
  // The same, every period until the returned function stops it.
  std::function<void()> every(std::chrono::nanoseconds period, SessionPost::Work work);
  // The same for work that needs no session: a part's.
  CursorRelay::Every partEvery() {
    return [this](std::chrono::nanoseconds period, std::function<void()> work) {
      return every(period, [work = std::move(work)](RtcSession&) { work(); });
    };
  }
  QualityControl::After partAfter() {
    return [this](std::chrono::nanoseconds wait, std::function<void()> work) {
      return after(wait, [work = std::move(work)](RtcSession&) { work(); });
    };
  }
  static void cancel(std::function<void()>& timer) {
    if (timer) timer();
    timer = nullptr;
  }

  Options opts_;
  desktop::Capabilities caps_;
  Negotiation negotiation_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_;
  std::shared_ptr<Observer> observer_;
  rtc::scoped_refptr<ScreenSource> source_;
  std::unique_ptr<Pipeline> pipe_;
  DataChannels channels_;
  std::function<void()> cancelDeadline_, cancelRecovery_, cancelRestart_;
  std::shared_ptr<Measurement> measure_;
  std::function<void()> stopStatusTicker_;
  // The parts, made at Start (a sound part would join them there).
  std::unique_ptr<ClipboardRelay> clipboard_;
  std::unique_ptr<CursorRelay> cursor_;
  std::unique_ptr<InputRelay> input_;
  std::unique_ptr<FileRelay> files_;
  std::unique_ptr<MeasurementRelay> measurements_;
  std::unique_ptr<ViewerDisplay> display_;
  std::unique_ptr<QualityControl> quality_;
};

}  // namespace tovrin::session
