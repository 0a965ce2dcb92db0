// The session's start, in the steps it takes, and its end.
#include "session/session_rtc.h"

#include <api/rtp_parameters.h>
#include <rtc_base/thread.h>

#include "base/memory.h"
#include "session/frame_encoder.h"
#include "session/rtc_factory.h"

namespace tovrin::session {

using namespace std::chrono_literals;

void SessionPost::operator()(Work work) const {
  post_([session = session_, work = std::move(work)] { deliver(session, std::nullopt, work); });
}

void SessionPost::operator()(const webrtc::PeerConnectionInterface* peer, Work work) const {
  post_([session = session_, peer, work = std::move(work)] { deliver(session, peer, work); });
}

void SessionPost::deliver(const std::weak_ptr<RtcSession>& session,
                          std::optional<const webrtc::PeerConnectionInterface*> peer,
                          const Work& work) {
  auto s = session.lock();
  if (!s || s->stopped() || (peer && !s->current(*peer))) return;
  work(*s);
}

std::function<void()> RtcSession::after(std::chrono::nanoseconds wait, SessionPost::Work work) {
  return opts_.Loop->After(
      std::chrono::duration_cast<base::Loop::Duration>(wait),
      [self = weak_from_this(), work = std::move(work)] { SessionPost::runNow(self, work); });
}

namespace {

webrtc::PeerConnectionInterface::RTCConfiguration connectionConfig(const Options& opts) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.type = webrtc::PeerConnectionInterface::kRelay;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.ice_connection_receiving_timeout = 4000;
  config.ice_unwritable_timeout = 4000;
  // A settled connection would otherwise be checked every 2.5 s and need five unanswered
  // checks: a network gone for 5 s would never count as disconnected. Checked every second,
  // two unanswered checks and 4 s without an answer are enough.
  config.stable_writable_connection_ping_interval_ms = 1000;
  config.ice_unwritable_min_checks = 2;
  config.ice_inactive_timeout = 20000;
  config.ice_check_interval_strong_connectivity = 1000;
  config.ice_check_interval_weak_connectivity = 1000;
  // The stack's default minimum for a screen stream pads a still screen with ~90 kbit/s.
  config.screencast_min_bitrate = 0;
  for (const auto& s : opts.IceServers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.URLs;
    server.username = s.Username;
    server.password = s.Credential;
    config.servers.push_back(server);
  }
  return config;
}

// Only the codecs of our encoders, no retransmission, redundancy or correction formats.
std::vector<webrtc::RtpCodecCapability> offeredCodecs(
    webrtc::PeerConnectionFactoryInterface& factory) {
  std::vector<webrtc::RtpCodecCapability> out;
  for (const auto& c : factory.GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
    std::string name = c.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03") continue;
    out.push_back(c);
  }
  return out;
}

bool keptExtension(const std::string& uri) {
  return uri == "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01" ||
         uri == "urn:ietf:params:rtp-hdrext:sdes:mid" ||
         uri == "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id" ||
         uri == "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id" ||
         // Carries the field trial's zero playout delay: the browser shows each frame as soon
         // as it is decoded.
         uri == "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
}

// The codec the sender sends with is the first of its negotiated ones.
void logBoundCodec(webrtc::RtpSenderInterface& sender) {
  auto codecs = sender.GetParameters().codecs;
  if (codecs.empty()) return;
  const auto& c = codecs.front();
  std::map<std::string, std::string> parameters(c.parameters.begin(), c.parameters.end());
  base::Logf("{}", boundLine(c.mime_type(), parameters, c.payload_type));
}

}  // namespace

void RtcSession::Start() {
  if (stopped() || !desktopShowable()) return;
  auto factory = peerFactory(opts_.Encoders);
  if (!factory) return failNegotiation("media engine: " + factory.error().Message());
  // The video's shared state comes first: the connection's key-frame requests go to it.
  auto link = std::make_shared<MediaLink>();
  link->measure = measure_;
  if (auto made = createConnection(**factory, link); !made) {
    return failNegotiation(made.error().Message());
  }
  if (auto added = addVideo(**factory, link); !added) {
    return failNegotiation(added.error().Message());
  }
  createParts();
  createPipeline(link);
  armDeadline();
  if (!channels_.open(*peer_, poster())) return failNegotiation("data channel creation failed");
  display_->Prepare();
  negotiation_.offer();
  createOffer(false);
}

// A screen to read and an encoder to compress it; otherwise the session ends saying which.
bool RtcSession::desktopShowable() {
  caps_ = opts_.Desktop ? opts_.Desktop->Capabilities() : desktop::Capabilities{};
  if (!caps_.Screen) {
    finish("session.failed",
           caps_.Session == desktop::SessionKind::wayland ? kWaylandMessage : kNoDesktopMessage,
           "capture-unavailable", "desktop has no readable screen");
    return false;
  }
  if (!opts_.Encoders || opts_.Encoders->Codecs().empty()) {
    finish("session.failed", kNoEncoderMessage, "capture-start-failed", "no NVENC and no libvpx");
    return false;
  }
  return true;
}

base::Status RtcSession::createConnection(webrtc::PeerConnectionFactoryInterface& factory,
                                          std::shared_ptr<MediaLink> link) {
  observer_ = std::make_shared<Observer>(poster());
  webrtc::PeerConnectionDependencies deps(observer_.get());
  auto created = newPeerConnection(factory, connectionConfig(opts_), std::move(deps), link);
  if (!created) return base::Error::Wrap("peer connection", created.error());
  peer_ = *created;
  observer_->Attach(peer_.get());
  webrtc::BitrateSettings bitrate;
  bitrate.min_bitrate_bps = 300000;
  bitrate.start_bitrate_bps = 8000000;
  bitrate.max_bitrate_bps = 30000000;
  peer_->SetBitrate(bitrate);
  return {};
}

// Our source, a send-only transceiver with exactly our codecs.
base::Status RtcSession::addVideo(webrtc::PeerConnectionFactoryInterface& factory,
                                  const std::shared_ptr<MediaLink>& link) {
  std::weak_ptr<MediaLink> weakLink = link;
  source_ = rtc::make_ref_counted<ScreenSource>([weakLink] {
    if (auto l = weakLink.lock()) l->requestKeyframe();
  });
  auto track = factory.CreateVideoTrack("screen0", source_.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"tovrin"};
  auto transceiver = peer_->AddTransceiver(track, init);
  if (!transceiver.ok()) return base::Error("video transceiver: " + errorText(transceiver.error()));
  auto t = transceiver.value();
  auto codecs = offeredCodecs(factory);
  if (auto e = t->SetCodecPreferences(codecs); !e.ok()) {
    return base::Error("video transceiver: " + errorText(e));
  }
  auto extensions = t->HeaderExtensionsToOffer();
  for (auto& x : extensions) {
    if (!keptExtension(x.uri)) x.direction = webrtc::RtpTransceiverDirection::kStopped;
  }
  // Not fatal: the offer then carries the stack's own list, which browsers take too.
  if (auto e = t->SetOfferedRtpHeaderExtensions(extensions); !e.ok()) {
    base::Logf("video transceiver: header extensions: {}", errorText(e));
  }
  // The first picture to reach the encoder comes after the stack bound the sender's codec.
  link->onBound = [post = poster(), sender = t->sender()] {
    post([sender](RtcSession&) { logBoundCodec(*sender); });
  };
  auto parameters = t->sender()->GetParameters();
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  for (auto& encoding : parameters.encodings) encoding.max_bitrate_bps = 30000000;
  t->sender()->SetParameters(parameters);
  return {};
}

void RtcSession::createParts() {
  clipboard_ =
      std::make_unique<ClipboardRelay>(opts_.Desktop, channels_, *opts_.Background, loopPost());
  files_ = std::make_unique<FileRelay>(channels_,
                                       FileRelay::Settings{.Directory = opts_.TransferDirectory,
                                                           .Display = opts_.TransferDisplay,
                                                           .PickFile = opts_.PickFile,
                                                           .Post = loopPost()});
  measurements_ = std::make_unique<MeasurementRelay>(
      channels_,
      MeasurementRelay::Seams{
          .measure = measure_,
          .host = opts_.Host,
          .encoderVersion = opts_.Encoders->Version(),
          .screen = [this] { return display_->Screen(); },
          .encoded = [this]() -> std::optional<MeasurementRelay::Encoded> {
            if (!pipe_ || !peer_) return std::nullopt;
            const MediaLink& link = pipe_->link();
            return MeasurementRelay::Encoded{link.framesEncoded.load(), link.encodeMicros.load()};
          },
          .beforeReply = [this] { display_->SendStatus(); },
          .bytesSent = [this](auto done) { videoBytesSent(std::move(done)); },
          .post = loopPost()});
  cursor_ = std::make_unique<CursorRelay>(
      opts_.Desktop, channels_,
      CursorRelay::Seams{.screen = [this] { return display_->Screen(); },
                         .latestSeq = [this] { return input_->LatestSeq(); },
                         .every = partEvery()});
  input_ = std::make_unique<InputRelay>(
      opts_.Desktop, channels_, caps_.Input,
      InputRelay::Seams{.screen = [this] { return display_->Screen(); },
                        .pointed = [this](std::int64_t seq) { cursor_->Send(seq); },
                        .text = [this](const char* reason) { quality_->NoteText(reason); },
                        .motion = [this](const char* reason) { quality_->NoteMotion(reason); }});
  display_ = std::make_unique<ViewerDisplay>(
      opts_.Desktop, channels_, opts_.Surface, caps_.Resizable,
      ViewerDisplay::Seams{.captureStarted = [this] { return captureStarted(); },
                           .keyframe = [this] { pipe_->requestKeyframe(); },
                           .after = partAfter(),
                           .measure = measure_});
  quality_ = std::make_unique<QualityControl>(
      channels_,
      QualityControl::Seams{
          .videoExists = [this] { return !stopped() && pipe_; },
          .captureStarted = [this] { return captureStarted(); },
          .screen = [this] { return display_->Screen(); },
          .target = [this](bool reduced) { return display_->Target(reduced); },
          .apply =
              [this](const QualityControl::Video& v) {
                pipe_->update([&](MediaSettings& m) {
                  m.codec = v.codec;
                  m.target = v.size;
                  m.framerate = v.framerate;
                  m.bitrate = v.bitrate;
                });
              },
          .pause =
              [this](bool paused) { pipe_->update([&](MediaSettings& m) { m.paused = paused; }); },
          .keyframe = [this] { pipe_->requestKeyframe(); },
          .after = partAfter(),
          .uptime = uptime});
}

void RtcSession::createPipeline(std::shared_ptr<MediaLink> link) {
  // These may run after the session went (the stack's encoder keeps the failure report).
  // A session has one pipeline for its life, so a running session means the same pipeline.
  PipelineCallbacks callbacks;
  callbacks.onActivity = [post = poster()](double damage) {
    post([damage](RtcSession& s) { s.quality_->CaptureActivity(damage); });
  };
  callbacks.onHealth = [post = poster()](Health health) {
    post([health](RtcSession& s) { s.display_->HealthChanged(health); });
  };
  callbacks.onScreen = [post = poster()](const desktop::Screen& screen) {
    post([screen](RtcSession& s) { s.screenChanged(screen); });
  };
  callbacks.onFailure = [post = poster()](const base::Error& e) {
    post([e](RtcSession& s) {
      s.finish("session.failed", kCaptureStoppedMessage, "capture-stopped",
               "capture or encode failed: " + e.Message());
    });
  };
  callbacks.onEncoder = [post = poster()](const std::string& name) {
    post([name](RtcSession& s) { s.measurements_->EncoderNamed(name); });
  };
  // The person at the computer moved the pointer: the cursor channel need not wait for
  // its ticker.
  callbacks.onPointer = [post = poster()] {
    post([](RtcSession& s) { s.cursor_->Send(s.input_->LatestSeq()); });
  };
  pipe_ =
      std::make_unique<Pipeline>(*opts_.Desktop, *source_, std::move(link), std::move(callbacks));
  pipe_->update([](MediaSettings& m) {
    m.framerate = 30;
    m.bakeCursor = true;
  });
}

void RtcSession::armDeadline() {
  cancelDeadline_ = after(10h, [](RtcSession& s) {
    s.cancelDeadline_ = nullptr;
    s.finish("session.expired", kDurationLimitMessage, "duration-limit", "");
  });
}

void RtcSession::screenChanged(const desktop::Screen& screen) {
  if (!display_->ScreenChanged(screen)) return;
  cursor_->ScreenChanged();
  quality_->Apply("");
  display_->SendStatus();
}

void RtcSession::finish(const std::string& type, const std::string& message,
                        const std::string& reason, const std::string& detail) {
  if (stopped()) return;
  auto keep = shared_from_this();  // OnEnd may let go of the session
  if (!detail.empty()) base::Logf("session {} ({}): {}", type, reason, detail);
  if (owner && owner->OnEnd) owner->OnEnd(type, message, reason);
  Stop();
}

void RtcSession::Stop() {
  if (stopped()) return;
  negotiation_.end();
  cancel(cancelDeadline_);
  cancel(cancelRecovery_);
  cancel(cancelRestart_);
  if (quality_) quality_->Stop();
  cancel(stopStatusTicker_);
  if (cursor_) cursor_->Stop();
  if (clipboard_) clipboard_->Stop();
  if (files_) files_->Close();
  if (opts_.Desktop) opts_.Desktop->ReleaseAll();
  if (pipe_) pipe_->stop();
  if (display_) display_->Stop();
  if (peer_) {
    // Closing waits on the stack's threads: done on its signaling thread, not here.
    rtcSignalingThread()->PostTask([peer = std::move(peer_), observer = std::move(observer_),
                                    channels = std::move(channels_)]() mutable {
      channels.close();
      peer->Close();
      // The connection's encoder, queues and buffers go with it; what they leave free in
      // the heaps goes back to the system, here rather than on the agent's loop.
      channels = {};
      peer = nullptr;
      observer.reset();
      base::ReturnFreeMemory();
    });
  }
  if (owner && owner->OnState) owner->OnState(false);
}

namespace {

class SessionHandle : public Session {
 public:
  explicit SessionHandle(Options options)
      : impl_(std::make_shared<RtcSession>(std::move(options))) {
    impl_->owner = this;
  }
  ~SessionHandle() override {
    impl_->owner = nullptr;
    impl_->Stop();
  }
  void Start() override { impl_->Start(); }
  void HandleSignal(const nlohmann::json& message) override { impl_->HandleSignal(message); }
  void Stop() override { impl_->Stop(); }

 private:
  std::shared_ptr<RtcSession> impl_;
};

}  // namespace

std::unique_ptr<Session> New(Options options) {
  return std::make_unique<SessionHandle>(std::move(options));
}

}  // namespace tovrin::session
