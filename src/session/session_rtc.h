// The session on libwebrtc, one class over the files of its concerns:
//   session_rtc.cc          start in steps, finish and stop
//   session_negotiation.cc  offer, answers, candidates, ICE states and restarts
//   session_channels.cc     the data channels and the dispatch of the browser's messages
//   session_input.cc        the browser's input, capabilities and requests
//   session_relay.cc        clipboard, cursor and input-status sent to the browser
//   session_quality.cc      the quality policy and its messages
//   session_display.cc      the viewer surface, matched display, capture status, measurements
// Everything here runs on the agent's loop unless it says otherwise.
#pragma once

#include <api/jsep.h>
#include <api/peer_connection_interface.h>

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "session/browser_messages.h"
#include "session/measurement.h"
#include "session/negotiation.h"
#include "session/pipeline.h"
#include "session/quality.h"
#include "session/rtc_factory.h"
#include "session/rtc_frames.h"
#include "session/sequence_gate.h"
#include "session/session.h"
#include "session/session_channels.h"
#include "session/session_post.h"
#include "session/session_texts.h"
#include "session/surface.h"
#include "transfer/transfer.h"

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
        viewport_(ParseSurface(opts_.Surface)),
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
  void handlePointer(const PointerMessage& message);
  void handleKey(const KeyMessage& message);
  void handleScroll(const ScrollMessage& message);
  void handleClipboard(const ClipboardMessage& message);
  void handleCapabilities(const CapabilitiesMessage& message);
  void enableCursorChannel();
  void sendInputStatus();
  // Input as activity for the automatic quality states.
  void noteText(const char* reason) { autoStep(quality_.NoteText(reason)); }
  void noteMotion(const char* reason) { autoStep(quality_.NoteMotion(reason)); }

  // What the session relays to the browser (session_relay.cc).
  void startStatusUpdates();
  void checkClipboard();
  void clipboardChanged(std::optional<std::string> text);
  void readClipboard(bool shortcut, bool cut, bool shift);
  void clipboardRead(std::optional<std::string> text, bool shortcut);
  void sendClipboardText(const char* type, std::string text);
  void startCursorUpdates();
  void stopCursorUpdates();
  void sendCursorUpdate(std::int64_t seq);
  void sendCursorShapeIfChanged();

  // The quality policy (session_quality.cc).
  void handleQuality(const QualityMessage& message);
  void applyQuality(const std::string& reason);
  void captureActivity(double damage);
  void setViewerVisible(bool visible);
  void sendQualityStatus(const QualityStatus& status);
  void autoStep(const AutoStep& step);

  // The viewer surface, the matched display and what is captured (session_display.cc).
  void updateViewport(const QualityMessage& message);
  void prepareInitialDisplay();
  void scheduleDisplayReconcile();
  void reconcileDisplay();
  void resized();  // after a resize or restore: a key frame of the new picture
  void sendCaptureStatus();
  void sendMeasurement();
  void measurementGathered(json reply);

  // One JSON text on an open channel; false when it could not be sent, also when it is
  // larger than the browser takes in one message (session_channels.cc).
  bool sendJSON(webrtc::DataChannelInterface* channel, const std::string& text);
  bool sendJSON(webrtc::DataChannelInterface* channel, const json& message);
  // One binary message on an open channel that has less than 1 MiB queued; false when it
  // could not be sent (session_channels.cc).
  bool sendBinary(webrtc::DataChannelInterface* channel, const std::string& bytes);
  // The file transfer controller, sending on the files channel (session_channels.cc).
  void createTransfers();
  // Whether a message of this many bytes may be sent at all.
  bool fitsMessage(std::size_t bytes) const { return bytes <= messageLimit_; }
  void send(json message) {
    if (owner && owner->OnSignal) owner->OnSignal(std::move(message));
  }
  // The capture starts with the first answer.
  bool captureStarted() const { return negotiation_.firstAnswerApplied(); }
  SessionPost poster() { return SessionPost(weak_from_this(), opts_.Post); }
  // A one-shot timer whose work runs only if the session still runs; returns its cancel.
  std::function<void()> after(std::chrono::nanoseconds wait, SessionPost::Work work);
  // The same, every period until the returned function stops it.
  std::function<void()> every(std::chrono::nanoseconds period, SessionPost::Work work);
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
  std::function<void()> cancelDeadline_, cancelRecovery_, cancelRestart_, cancelDemotion_,
      cancelDebounce_;
  std::optional<encode::Codec> codec_;
  std::string captureHealth_ = "starting";
  desktop::Screen screen_;
  ViewerSurface viewport_;
  std::string matchedUnavailable_;  // empty, "unsupported" or "failed"
  std::shared_ptr<Measurement> measure_;
  std::optional<Measurement::Clock::time_point> lastMeasurement_;
  bool measurePending_ = false;  // a reply waits for the stack's statistics
  std::string encoderName_;
  QualityPolicy quality_{uptime};
  std::string constraint_;
  // The browser's announced largest data-channel message, within the stack's own; until
  // the answer says, what a peer that says nothing takes.
  std::size_t messageLimit_ = 65536;
  SequenceGate pointerGate_;
  std::unique_ptr<transfer::Controller> transfers_;  // from Start; closed at Stop
  std::function<void()> stopStatusTicker_, stopCursorTicker_;
  std::uint64_t cursorTicker_ = 0;  // which cursor ticker is the current one
  bool cursorShapes_ = false;
  std::uint64_t lastCursorSerial_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastShapeCheck_;
  std::uint64_t clipboardSerial_ = 0;
  bool clipboardBusy_ = false;
  base::TaskGroup clipboardReads_;  // joined at Stop: they use the desktop
};

}  // namespace tovrin::session
