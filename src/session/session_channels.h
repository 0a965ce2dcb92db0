// The session's data channels: made at start (the cursor channel when the browser asks for
// it), their events handed to the loop, what the parts send, closed with the connection.
// What arrives is dispatched by RtcSession::receive (session_channels.cc) to its part.
#pragma once

#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>

#include <array>
#include <memory>

#include "session/channel_port.h"
#include "session/session_post.h"

namespace tovrin::session {

// Hands one channel's opening, closing and messages, as received, to the loop; messages
// are parsed there.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(SessionPost post, Channel kind, webrtc::DataChannelInterface* channel)
      : post_(std::move(post)), kind_(kind), channel_(channel) {}
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;

 private:
  SessionPost post_;
  Channel kind_;
  webrtc::DataChannelInterface* channel_;  // registered with it, so alive
};

class DataChannels : public ChannelPort {
 public:
  // Makes the channels of the session's start on the connection, in order; false when one
  // could not be made (logged), with the later ones not tried.
  bool open(webrtc::PeerConnectionInterface& peer, const SessionPost& post);
  // Makes the cursor channel once; false when the stack refused it (logged).
  bool openCursor(webrtc::PeerConnectionInterface& peer, const SessionPost& post);
  // Detaches the observers and closes every channel. On the stack's signaling thread.
  void close();

  // Null until made.
  webrtc::DataChannelInterface* get(Channel kind) const {
    return slots_[static_cast<std::size_t>(kind)].channel.get();
  }

  bool IsOpen(Channel kind) const override;
  bool SendText(Channel kind, const std::string& text) override;
  bool SendBinary(Channel kind, const std::string& bytes) override;
  std::uint64_t Queued(Channel kind) const override;
  bool Fits(std::size_t bytes) const override { return bytes <= messageLimit_; }
  // The browser's announced largest message, within the stack's own.
  void SetMessageLimit(std::size_t bytes) { messageLimit_ = bytes; }

 private:
  struct Slot {
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    std::unique_ptr<ChannelObserver> observer;
  };
  bool make(webrtc::PeerConnectionInterface& peer, const SessionPost& post, Channel kind);

  std::array<Slot, 4> slots_;  // by Channel
  // Until the answer says, what a peer that says nothing takes.
  std::size_t messageLimit_ = 65536;
};

}  // namespace tovrin::session
