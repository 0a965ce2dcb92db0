// The session's data channels: made at start, their events handed to the loop, closed with
// the connection. What arrives is dispatched by RtcSession::receive (session_channels.cc) to
// the file of its concern.
#pragma once

#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>

#include <memory>

#include "session/session_post.h"

namespace tovrin::session {

// Hands a channel's messages, as received, to the loop; they are parsed there.
class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  explicit ChannelObserver(SessionPost post) : post_(std::move(post)) {}
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override;

 private:
  SessionPost post_;
};

class DataChannels {
 public:
  // Makes the channels of the session's start on the connection, in order; false when one
  // could not be made (logged), with the later ones not tried.
  bool open(webrtc::PeerConnectionInterface& peer, const SessionPost& post);
  // Detaches the observers and closes every channel. On the stack's signaling thread.
  void close();

  // Null until made.
  webrtc::DataChannelInterface* control() const { return control_.get(); }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> control_;  // control messages both ways
  rtc::scoped_refptr<webrtc::DataChannelInterface> pointer_;  // the browser's pointer moves
  rtc::scoped_refptr<webrtc::DataChannelInterface> files_;    // file transfer
  std::shared_ptr<ChannelObserver> controlObserver_;
};

}  // namespace tovrin::session
