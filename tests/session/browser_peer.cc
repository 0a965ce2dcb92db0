#include "browser_peer.h"

#include <api/jsep.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>

#include <future>
#include <stdexcept>

#include "encode/encode.h"
#include "session/rtc_factory.h"
#include "session/session.h"

namespace tovrin::session {

using nlohmann::json;

// What one channel received, in order.
struct BrowserPeer::Channel : webrtc::DataChannelObserver {
  Channel(std::mutex& mu, rtc::scoped_refptr<webrtc::DataChannelInterface> c)
      : mu(mu), channel(std::move(c)), label(channel->label()) {}
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::lock_guard lock(mu);
    received.emplace_back(buffer.data.data<char>(), buffer.size());
  }

  std::mutex& mu;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  const std::string label;
  std::vector<std::string> received;
};

// The connection's events, on the stack's threads.
class BrowserPeer::Events : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // On the signaling thread, where the channel's calls need no hop.
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> c) override {
    auto channel = std::make_unique<Channel>(mu, c);
    c->RegisterObserver(channel.get());
    std::lock_guard lock(mu);
    channels.push_back(std::move(channel));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    if (!candidate->ToString(&line)) return;
    std::lock_guard lock(mu);
    candidates.push_back({{"type", "ice-candidate"},
                          {"candidate", line},
                          {"sdpMid", candidate->sdp_mid()},
                          {"sdpMLineIndex", candidate->sdp_mline_index()}});
  }

  std::mutex mu;
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<json> candidates;
};

namespace {

// The stack's asynchronous results as futures.
class RemoteSet : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    done.set_value(error.ok());
  }
  std::promise<bool> done;
};

class LocalSet : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    done.set_value(error.ok());
  }
  std::promise<bool> done;
};

class Created : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { done.set_value(d); }
  void OnFailure(webrtc::RTCError) override { done.set_value(nullptr); }
  std::promise<webrtc::SessionDescriptionInterface*> done;
};

template <typename T>
T waitFor(std::promise<T>& p) {
  auto f = p.get_future();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return T{};
  return f.get();
}

}  // namespace

BrowserPeer::BrowserPeer(const json& iceServer) : events_(std::make_unique<Events>()) {
  auto factory = peerFactory(encode::NewEncoderFactory());
  if (!factory) throw std::runtime_error(factory.error().Message());
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  for (const auto& s : ParseIceServers(json::array({iceServer}), "localhost")) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.URLs;
    server.username = s.Username;
    server.password = s.Credential;
    config.servers.push_back(server);
  }
  auto made =
      newPeerConnection(**factory, config, webrtc::PeerConnectionDependencies(events_.get()), {});
  if (!made) throw std::runtime_error(made.error().Message());
  pc_ = *made;
}

BrowserPeer::~BrowserPeer() {
  pc_->Close();
  // The channels' own calls go to the signaling thread, which may want the lock meanwhile.
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels;
  {
    std::lock_guard lock(events_->mu);
    for (auto& c : events_->channels) channels.push_back(c->channel);
  }
  for (auto& c : channels) c->UnregisterObserver();
}

std::string BrowserPeer::Answer(const std::string& offer, bool takeVideo) {
  webrtc::SdpParseError error;
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer, &error);
  if (!description) return "";
  auto remote = rtc::make_ref_counted<RemoteSet>();
  pc_->SetRemoteDescription(std::move(description), remote);
  if (!waitFor(remote->done)) return "";
  // Unless the video is tested, it would only load the machine.
  for (auto& t : pc_->GetTransceivers()) {
    if (!takeVideo && t->media_type() == cricket::MEDIA_TYPE_VIDEO) {
      (void)t->SetDirectionWithError(webrtc::RtpTransceiverDirection::kInactive);
    }
  }
  auto created = rtc::make_ref_counted<Created>();
  pc_->CreateAnswer(created.get(), {});
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer(waitFor(created->done));
  if (!answer) return "";
  std::string sdp;
  answer->ToString(&sdp);
  auto local = rtc::make_ref_counted<LocalSet>();
  pc_->SetLocalDescription(std::move(answer), local);
  return waitFor(local->done) ? sdp : "";
}

void BrowserPeer::AddCandidate(const json& message) {
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(
      webrtc::CreateIceCandidate(message.value("sdpMid", ""), message.value("sdpMLineIndex", 0),
                                 message.value("candidate", ""), &error));
  if (candidate) pc_->AddIceCandidate(std::move(candidate), [](webrtc::RTCError) {});
}

std::vector<json> BrowserPeer::TakeCandidates() {
  std::lock_guard lock(events_->mu);
  return std::exchange(events_->candidates, {});
}

std::vector<std::string> BrowserPeer::Labels() const {
  std::lock_guard lock(events_->mu);
  std::vector<std::string> out;
  for (const auto& c : events_->channels) out.push_back(c->label);
  return out;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> BrowserPeer::channel(
    const std::string& label) const {
  std::lock_guard lock(events_->mu);
  for (const auto& c : events_->channels) {
    if (c->label == label) return c->channel;
  }
  return nullptr;
}

bool BrowserPeer::IsOpen(const std::string& label) const {
  auto c = channel(label);
  return c && c->state() == webrtc::DataChannelInterface::kOpen;
}

bool BrowserPeer::Send(const std::string& label, const std::string& bytes, bool binary) {
  auto c = channel(label);
  return c &&
         c->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), binary));
}

std::vector<json> BrowserPeer::Received(const std::string& label, const std::string& type) const {
  std::vector<json> out;
  std::lock_guard lock(events_->mu);
  for (const auto& c : events_->channels) {
    if (c->label != label) continue;
    for (const auto& text : c->received) {
      json m = json::parse(text, nullptr, false);
      if (m.is_object() && (type.empty() || m.value("type", "") == type)) out.push_back(m);
    }
  }
  return out;
}

}  // namespace tovrin::session
