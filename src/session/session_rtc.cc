// The session on libwebrtc. Every callback of the stack runs on one of its threads and
// only posts to the agent's loop, carrying the peer connection it belongs to; on the loop
// the work is dropped when the session stopped or the connection is no longer current.
#include "session/session_rtc.h"

#include <api/rtp_parameters.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <rtc_base/thread.h>

#include "session/rtc_factory.h"

namespace tovrin::session {

using namespace std::chrono_literals;

template <typename F>
void Observer::onLoop(F work) {
  std::weak_ptr<RtcSession> session = session_;
  webrtc::PeerConnectionInterface* peer = peer_.load();
  post_([session, peer, work = std::move(work)]() mutable {
    auto s = session.lock();
    if (s && s->current(peer)) work(*s);
  });
}

void Observer::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string line;
  if (!candidate || !candidate->ToString(&line) || line.empty()) return;
  json message = {{"type", "ice-candidate"},
                  {"candidate", line},
                  {"sdpMid", candidate->sdp_mid()},
                  {"sdpMLineIndex", std::max(candidate->sdp_mline_index(), 0)}};
  onLoop([message](RtcSession& s) mutable { s.localCandidate(std::move(message)); });
}

void Observer::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  onLoop([state](RtcSession& s) { s.iceStateChanged(state); });
}

void Observer::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  if (state != webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) return;
  onLoop([](RtcSession& s) { s.peerConnected(); });
}

namespace {

// Hand the stack's asynchronous results to the loop.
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
         uri == "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
}

}  // namespace

void RtcSession::Start() {
  if (stopped_) return;
  caps_ = opts_.Desktop ? opts_.Desktop->Capabilities() : desktop::Capabilities{};
  if (!caps_.Screen) {
    finish("session.failed", caps_.Session == "wayland" ? kWaylandMessage : kNoDesktopMessage,
           "capture-unavailable", "desktop has no readable screen");
    return;
  }
  if (!opts_.Encoders || opts_.Encoders->Codecs().empty()) {
    finish("session.failed", kNoEncoderMessage, "capture-start-failed", "no NVENC and no libvpx");
    return;
  }
  auto factory = peerFactory(opts_.Encoders);
  if (!factory) return failNegotiation("media engine: " + factory.error().Message());

  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.type = webrtc::PeerConnectionInterface::kRelay;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.ice_connection_receiving_timeout = 4000;
  config.ice_unwritable_timeout = 4000;
  config.ice_inactive_timeout = 20000;
  config.ice_check_interval_strong_connectivity = 1000;
  config.ice_check_interval_weak_connectivity = 1000;
  // The stack's default minimum for a screen stream pads a still screen with ~90 kbit/s.
  config.screencast_min_bitrate = 0;
  for (const auto& s : opts_.IceServers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.URLs;
    server.username = s.Username;
    server.password = s.Credential;
    config.servers.push_back(server);
  }
  // The video's shared state comes first: the connection's key-frame requests go to it.
  auto link = std::make_shared<MediaLink>();
  observer_ = std::make_shared<Observer>(weak_from_this(), opts_.Post);
  webrtc::PeerConnectionDependencies deps(observer_.get());
  auto created = newPeerConnection(**factory, config, std::move(deps), link);
  if (!created) return failNegotiation("peer connection: " + created.error().Message());
  peer_ = *created;
  observer_->Attach(peer_.get());
  webrtc::BitrateSettings bitrate;
  bitrate.min_bitrate_bps = 300000;
  bitrate.start_bitrate_bps = 8000000;
  bitrate.max_bitrate_bps = 30000000;
  peer_->SetBitrate(bitrate);

  // The video: our source, a send-only transceiver with exactly our codecs.
  std::weak_ptr<MediaLink> weakLink = link;
  source_ = rtc::make_ref_counted<ScreenSource>([weakLink] {
    if (auto l = weakLink.lock()) l->requestKeyframe();
  });
  auto track = (*factory)->CreateVideoTrack("screen0", source_.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"tovrin"};
  auto transceiver = peer_->AddTransceiver(track, init);
  if (!transceiver.ok()) {
    return failNegotiation("video transceiver: " + errorText(transceiver.error()));
  }
  auto t = transceiver.value();
  auto codecs = offeredCodecs(**factory);
  if (auto e = t->SetCodecPreferences(codecs); !e.ok()) {
    return failNegotiation("video transceiver: " + errorText(e));
  }
  auto extensions = t->HeaderExtensionsToOffer();
  for (auto& x : extensions) {
    if (!keptExtension(x.uri)) x.direction = webrtc::RtpTransceiverDirection::kStopped;
  }
  t->SetOfferedRtpHeaderExtensions(extensions);
  auto parameters = t->sender()->GetParameters();
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  for (auto& encoding : parameters.encodings) encoding.max_bitrate_bps = 30000000;
  t->sender()->SetParameters(parameters);

  std::weak_ptr<RtcSession> self = weak_from_this();
  // These may run after the session went (the stack's encoder keeps the failure report):
  // they hold only the loop's Post and a weak reference.
  auto postFromPipeline = [post = opts_.Post, self](std::function<void(RtcSession&)> work) {
    post([self, work = std::move(work)] {
      if (auto s = self.lock(); s && !s->stopped_) work(*s);
    });
  };
  PipelineCallbacks callbacks;
  callbacks.onActivity = [postFromPipeline](double damage) {
    postFromPipeline([damage](RtcSession& s) { s.captureActivity(damage); });
  };
  callbacks.onHealth = [postFromPipeline](const std::string& word) {
    postFromPipeline([word](RtcSession& s) { s.captureHealth_ = word; });
  };
  callbacks.onScreen = [postFromPipeline](const desktop::Screen& screen) {
    postFromPipeline([screen](RtcSession& s) {
      const desktop::Screen& old = s.screen_;
      if (screen.Width == old.Width && screen.Height == old.Height && screen.Name == old.Name &&
          screen.Resized == old.Resized) {
        return;
      }
      s.screen_ = screen;
      s.applyQuality("");
    });
  };
  callbacks.onFailure = [postFromPipeline](const base::Error& e) {
    postFromPipeline([e](RtcSession& s) {
      s.finish("session.failed", kCaptureStoppedMessage, "capture-stopped",
               "capture or encode failed: " + e.Message());
    });
  };
  callbacks.onEncoder = [postFromPipeline](const std::string& name) {
    postFromPipeline([name](RtcSession& s) { s.encoderName_ = name; });
  };
  pipe_ = std::make_unique<Pipeline>(*opts_.Desktop, source_, link, std::move(callbacks));
  pipe_->update([](MediaSettings& m) {
    m.framerate = 30;
    m.bakeCursor = true;
  });

  cancelDeadline_ = opts_.After(10h, [self] {
    if (auto s = self.lock()) {
      s->cancelDeadline_ = nullptr;
      s->finish("session.expired", kDurationLimitMessage, "duration-limit", "");
    }
  });

  struct Channel {
    const char* label;
    bool ordered;
    bool reliable;
  };
  for (Channel c : {Channel{"ma.control.v1", true, true}, Channel{"ma.pointer.v1", false, false},
                    Channel{"ma.files.v1", true, true}}) {
    webrtc::DataChannelInit init;
    init.ordered = c.ordered;
    if (!c.reliable) init.maxRetransmits = 0;
    auto channel = peer_->CreateDataChannelOrError(c.label, &init);
    if (!channel.ok()) {
      base::Logf("data channel {}: {}", c.label, errorText(channel.error()));
      return failNegotiation("data channel creation failed");
    }
    channels_.push_back(channel.MoveValue());
  }
  controlObserver_ = std::make_shared<ChannelObserver>(weak_from_this(), opts_.Post);
  channels_[0]->RegisterObserver(controlObserver_.get());

  screen_ = opts_.Desktop->Screen();
  createOffer(false);
}

void RtcSession::createOffer(bool restart) {
  if (stopped_) return;
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.ice_restart = restart;
  webrtc::PeerConnectionInterface* peer = peer_.get();
  std::weak_ptr<RtcSession> self = weak_from_this();
  auto post = opts_.Post;
  auto done = rtc::make_ref_counted<OfferDone>(
      [self, peer, post, restart](webrtc::SessionDescriptionInterface* description) {
        auto owned =
            std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(description);
        post([self, peer, owned, restart] {
          auto s = self.lock();
          if (s && s->current(peer)) s->offerCreated(std::move(*owned), restart);
        });
      },
      [self, peer, post, restart](webrtc::RTCError error) {
        std::string text = errorText(error);
        post([self, peer, text, restart] {
          auto s = self.lock();
          if (s && s->current(peer)) {
            s->failNegotiation((restart ? "restart offer: " : "offer: ") + text);
          }
        });
      });
  peer_->CreateOffer(done.get(), options);
}

void RtcSession::offerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> description,
                              bool restart) {
  std::string sdp;
  description->ToString(&sdp);
  webrtc::PeerConnectionInterface* peer = peer_.get();
  std::weak_ptr<RtcSession> self = weak_from_this();
  auto post = opts_.Post;
  auto done =
      rtc::make_ref_counted<LocalDone>([self, peer, post, restart, sdp](webrtc::RTCError error) {
        std::string text = error.ok() ? "" : errorText(error);
        post([self, peer, restart, sdp, text] {
          auto s = self.lock();
          if (!s || !s->current(peer)) return;
          if (!text.empty()) {
            return s->failNegotiation((restart ? "restart offer: " : "offer: ") + text);
          }
          if (!restart) {
            auto screen = s->screen_;
            s->send({{"type", "offer"},
                     {"sdp", sdp},
                     {"hostCapabilities",
                      hostCapabilities(*s->opts_.Encoders, screen.Width, screen.Height)}});
            return;
          }
          s->send({{"type", "offer"}, {"sdp", sdp}, {"restart", true}});
          for (auto& held : s->heldCandidates_) s->send(std::move(held));
          s->heldCandidates_.clear();
          s->holdCandidates_ = false;
        });
      });
  peer_->SetLocalDescription(
      std::move(description),
      rtc::scoped_refptr<webrtc::SetLocalDescriptionObserverInterface>(done));
}

void RtcSession::HandleSignal(const json& message) {
  if (stopped_ || !peer_ || !message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  if (*type == "answer") {
    auto sdp = message.find("sdp");
    std::string text = sdp != message.end() && sdp->is_string() ? sdp->get<std::string>() : "";
    if (restartPending_) {
      restartPending_ = false;
      applyAnswer(text, true);
    } else if (!answerAccepted_) {
      answerAccepted_ = true;
      applyAnswer(text, false);
    }
  } else if (*type == "ice-candidate") {
    auto c = message.find("candidate");
    if (c == message.end() || !c->is_string() || c->get<std::string>().empty()) return;
    if (remoteReady_) {
      addCandidate(message);
    } else {
      pendingCandidates_.push_back(message);
    }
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
  }
  webrtc::SdpParseError parseError;
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parseError);
  std::string step = restart ? "restart answer: " : "answer: ";
  if (!description) return failNegotiation(step + parseError.description);
  webrtc::PeerConnectionInterface* peer = peer_.get();
  std::weak_ptr<RtcSession> self = weak_from_this();
  auto post = opts_.Post;
  auto done = rtc::make_ref_counted<RemoteDone>(
      [self, peer, post, restart, step, chosen](webrtc::RTCError error) {
        std::string text = error.ok() ? "" : errorText(error);
        post([self, peer, restart, step, chosen, text] {
          auto s = self.lock();
          if (!s || !s->current(peer)) return;
          if (!text.empty()) return s->failNegotiation(step + text);
          s->remoteReady_ = true;
          if (!restart) {
            s->codec_ = chosen->Codec;
            std::string parameters;
            for (const auto& [k, v] : chosen->Codec.Parameters) {
              parameters += (parameters.empty() ? "" : " ") + k + ":" + v;
            }
            base::Logf("answer selected {} map[{}] (payload type {})", chosen->Codec.Name,
                       parameters, chosen->PayloadType);
            s->applyQuality("");
            if (!s->captureStarted_) {
              s->captureStarted_ = true;
              bool visible = s->quality_.Visible();
              s->pipe_->update([visible](MediaSettings& m) { m.paused = !visible; });
              s->pipe_->start();
            }
          }
          s->flushCandidates();
        });
      });
  peer_->SetRemoteDescription(
      std::move(description),
      rtc::scoped_refptr<webrtc::SetRemoteDescriptionObserverInterface>(done));
}

void RtcSession::addCandidate(const json& message) {
  std::string mid;
  if (auto m = message.find("sdpMid"); m != message.end() && m->is_string()) mid = *m;
  int index = 0;
  if (auto i = message.find("sdpMLineIndex"); i != message.end() && i->is_number()) {
    double v = i->get<double>();
    if (v >= 0) index = static_cast<std::uint16_t>(static_cast<long long>(v));
  }
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(
      webrtc::CreateIceCandidate(mid, index, message["candidate"].get<std::string>(), &parseError));
  if (!candidate) {
    if (!iceRestarted_) failNegotiation("add candidate: " + parseError.description);
    return;
  }
  webrtc::PeerConnectionInterface* peer = peer_.get();
  std::weak_ptr<RtcSession> self = weak_from_this();
  auto post = opts_.Post;
  peer_->AddIceCandidate(std::move(candidate), [self, peer, post](webrtc::RTCError error) {
    if (error.ok()) return;
    std::string text = errorText(error);
    post([self, peer, text] {
      auto s = self.lock();
      if (s && s->current(peer) && !s->iceRestarted_) s->failNegotiation("add candidate: " + text);
    });
  });
}

void RtcSession::flushCandidates() {
  auto pending = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (const auto& c : pending) {
    if (stopped_) return;
    addCandidate(c);
  }
}

void RtcSession::localCandidate(json message) {
  if (holdCandidates_) {
    heldCandidates_.push_back(std::move(message));
  } else {
    send(std::move(message));
  }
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
    case S::kIceConnectionDisconnected: {
      opts_.Desktop->ReleaseAll();
      send({{"type", "session.recovering"}});
      if (cancelRecovery_) return;
      std::weak_ptr<RtcSession> self = weak_from_this();
      cancelRecovery_ = opts_.After(8s, [self] {
        if (auto s = self.lock()) {
          s->cancelRecovery_ = nullptr;
          s->finish("session.failed", kMediaTimeoutMessage, "media-timeout",
                    "media stayed disconnected for 8 seconds");
        }
      });
      cancelRestart_ = opts_.After(2s, [self] {
        if (auto s = self.lock()) s->restartICE();
      });
      return;
    }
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
  if (stopped_ || !remoteReady_ || restartPending_) return;
  restartPending_ = true;
  iceRestarted_ = true;
  remoteReady_ = false;
  holdCandidates_ = true;
  createOffer(true);
}

void RtcSession::finish(const std::string& type, const std::string& message,
                        const std::string& reason, const std::string& detail) {
  if (stopped_) return;
  auto keep = shared_from_this();  // OnEnd may let go of the session
  if (!detail.empty()) base::Logf("session {} ({}): {}", type, reason, detail);
  if (owner && owner->OnEnd) owner->OnEnd(type, message, reason);
  Stop();
}

void RtcSession::Stop() {
  if (stopped_) return;
  stopped_ = true;
  cancel(cancelDeadline_);
  cancel(cancelRecovery_);
  cancel(cancelRestart_);
  cancel(cancelDemotion_);
  if (opts_.Desktop) opts_.Desktop->ReleaseAll();
  if (pipe_) pipe_->stop();
  if (opts_.Desktop) {
    if (screen_.Resized || opts_.Desktop->Screen().Resized) {
      if (auto st = opts_.Desktop->RestoreSize(); !st) {
        base::Logf("restore desktop size: {}", st.error());
      }
    }
  }
  if (peer_) {
    // Closing waits on the stack's threads: done on its signaling thread, not here.
    auto peer = std::move(peer_);
    auto observer = std::move(observer_);
    auto channels = std::move(channels_);
    auto control = std::move(controlObserver_);
    rtcSignalingThread()->PostTask([peer, observer, channels, control]() mutable {
      if (control) channels[0]->UnregisterObserver();
      for (auto& c : channels) c->Close();
      peer->Close();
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
