// The data channels: making them, handing what arrives on them to the loop, and the
// dispatch of the browser's messages by type to the session's concerns. Sending is
// sendJSON's alone.
#include "session/session_channels.h"

#include "session/session_rtc.h"

namespace tovrin::session {
namespace {

// One channel on the connection, or null when the stack refuses it (logged).
rtc::scoped_refptr<webrtc::DataChannelInterface> channel(webrtc::PeerConnectionInterface& peer,
                                                         const char* label, bool ordered,
                                                         bool reliable) {
  webrtc::DataChannelInit init;
  init.ordered = ordered;
  if (!reliable) init.maxRetransmits = 0;
  auto made = peer.CreateDataChannelOrError(label, &init);
  if (!made.ok()) {
    base::Logf("data channel {}: {}", label, errorText(made.error()));
    return nullptr;
  }
  return made.MoveValue();
}

}  // namespace

bool DataChannels::open(webrtc::PeerConnectionInterface& peer, const SessionPost& post) {
  struct Wanted {
    rtc::scoped_refptr<webrtc::DataChannelInterface>* slot;
    const char* label;
    bool ordered;
    bool reliable;
  };
  for (const Wanted& w : {Wanted{&control_, "ma.control.v1", true, true},
                          Wanted{&pointer_, "ma.pointer.v1", false, false},
                          Wanted{&files_, "ma.files.v1", true, true}}) {
    *w.slot = channel(peer, w.label, w.ordered, w.reliable);
    if (!*w.slot) return false;
  }
  controlObserver_ = std::make_shared<ChannelObserver>(post);
  control_->RegisterObserver(controlObserver_.get());
  return true;
}

void DataChannels::close() {
  if (controlObserver_) control_->UnregisterObserver();
  for (const auto& c : {control_, pointer_, files_}) {
    if (c) c->Close();
  }
}

void ChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  post_([text = std::string(buffer.data.data<char>(), buffer.size())](RtcSession& s) {
    s.receive(text);
  });
}

void RtcSession::receive(const std::string& text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  if (*type == "quality" || *type == "quality.set") handleQuality(message);
}

bool RtcSession::sendJSON(webrtc::DataChannelInterface* channel, const std::string& text) {
  if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) return false;
  return channel->Send(webrtc::DataBuffer(text));
}

}  // namespace tovrin::session
