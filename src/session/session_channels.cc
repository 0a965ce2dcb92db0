// The data channels: making them, handing what happens on them to the loop, their opening
// and closing, sending on them for the parts, and the first steps of every message the
// browser sends.
#include "session/session_channels.h"

#include "session/session_rtc.h"

namespace tovrin::session {
namespace {

struct Wanted {
  const char* label;
  bool ordered;
  bool reliable;
};

constexpr Wanted kWanted[] = {
    {"ma.control.v1", true, true},
    {"ma.pointer.v1", false, false},
    {"ma.files.v1", true, true},
    {"ma.cursor.v1", false, false},
};

// One channel on the connection, or null when the stack refuses it (logged).
rtc::scoped_refptr<webrtc::DataChannelInterface> channel(webrtc::PeerConnectionInterface& peer,
                                                         const Wanted& w) {
  webrtc::DataChannelInit init;
  init.ordered = w.ordered;
  if (!w.reliable) init.maxRetransmits = 0;
  auto made = peer.CreateDataChannelOrError(w.label, &init);
  if (!made.ok()) {
    base::Logf("data channel {}: {}", w.label, errorText(made.error()));
    return nullptr;
  }
  return made.MoveValue();
}

// What may be queued on a channel before a binary send is refused: downloads wait for
// the browser's acknowledgements, so this bounds only a slow relay's backlog.
constexpr std::uint64_t kBinaryBacklog = 1048576;

}  // namespace

bool DataChannels::make(webrtc::PeerConnectionInterface& peer, const SessionPost& post,
                        Channel kind) {
  Slot& slot = slots_[static_cast<std::size_t>(kind)];
  slot.channel = channel(peer, kWanted[static_cast<std::size_t>(kind)]);
  if (!slot.channel) return false;
  slot.observer = std::make_unique<ChannelObserver>(post, kind, slot.channel.get());
  slot.channel->RegisterObserver(slot.observer.get());
  // A channel made on a running association may have opened before the observer came.
  if (slot.channel->state() == webrtc::DataChannelInterface::kOpen) {
    post([kind](RtcSession& s) { s.channelOpened(kind); });
  }
  return true;
}

bool DataChannels::open(webrtc::PeerConnectionInterface& peer, const SessionPost& post) {
  for (Channel kind : {Channel::control, Channel::pointer, Channel::files}) {
    if (!make(peer, post, kind)) return false;
  }
  return true;
}

bool DataChannels::openCursor(webrtc::PeerConnectionInterface& peer, const SessionPost& post) {
  return make(peer, post, Channel::cursor);
}

void DataChannels::close() {
  for (Slot& slot : slots_) {
    if (!slot.channel) continue;
    if (slot.observer) slot.channel->UnregisterObserver();
    slot.channel->Close();
  }
}

void ChannelObserver::OnStateChange() {
  switch (channel_->state()) {
    case webrtc::DataChannelInterface::kOpen:
      post_([kind = kind_](RtcSession& s) { s.channelOpened(kind); });
      return;
    case webrtc::DataChannelInterface::kClosed:
      post_([kind = kind_](RtcSession& s) { s.channelClosed(kind); });
      return;
    default:
      return;
  }
}

void ChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  post_([kind = kind_, binary = buffer.binary,
         bytes = std::string(buffer.data.data<char>(), buffer.size())](RtcSession& s) {
    s.receive(kind, binary, bytes);
  });
}

void RtcSession::channelOpened(Channel kind) {
  if (kind == Channel::control) {
    input_->SendStatus();
    display_->SendStatus();
    startStatusUpdates();
  } else if (kind == Channel::cursor) {
    // The browser draws the cursor from now on.
    if (pipe_) pipe_->update([](MediaSettings& m) { m.bakeCursor = false; });
    cursor_->Start();
  }
}

void RtcSession::channelClosed(Channel kind) {
  if (kind == Channel::files) files_->Close();
  if (kind != Channel::cursor) return;
  cursor_->Stop();
  if (pipe_) pipe_->update([](MediaSettings& m) { m.bakeCursor = true; });
}

void RtcSession::receive(Channel kind, bool binary, const std::string& bytes) {
  if (kind == Channel::files) {
    files_->Receive(binary, bytes);
    return;
  }
  auto message = ParseMessageObject(bytes);
  if (!message) return;
  if (debugMedia()) {
    std::string type = MessageType(*message);
    if (type != "pointer" && type != "measurement.request") {
      base::Logf("control message {}", type);
    }
  }
  dispatch(*message);
}

bool DataChannels::IsOpen(Channel kind) const {
  auto* channel = get(kind);
  return channel && channel->state() == webrtc::DataChannelInterface::kOpen;
}

std::uint64_t DataChannels::Queued(Channel kind) const {
  auto* channel = get(kind);
  return channel ? channel->buffered_amount() : 0;
}

bool DataChannels::SendText(Channel kind, const std::string& text) {
  if (!IsOpen(kind)) return false;
  auto* channel = get(kind);
  // The stack closes a channel on a message larger than the browser takes.
  if (!Fits(text.size())) {
    base::Logf("send on {}: {} bytes over the browser's limit of {}", channel->label(), text.size(),
               messageLimit_);
    return false;
  }
  return channel->Send(webrtc::DataBuffer(text));
}

bool DataChannels::SendBinary(Channel kind, const std::string& bytes) {
  if (!IsOpen(kind) || Queued(kind) >= kBinaryBacklog) return false;
  auto* channel = get(kind);
  if (!Fits(bytes.size())) {
    base::Logf("send on {}: {} bytes over the browser's limit of {}", channel->label(),
               bytes.size(), messageLimit_);
    return false;
  }
  return channel->Send(
      webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
}

}  // namespace tovrin::session
