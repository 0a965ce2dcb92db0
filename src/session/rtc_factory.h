// The process's one peer-connection factory, with its own network, worker and signaling
// threads, made by the first session with the encoder factory's codecs and no others.
#pragma once

#include <api/peer_connection_interface.h>

#include <memory>

#include "base/error.h"
#include "encode/encode.h"
#include "session/media_link.h"

namespace tovrin::session {

// A stack error in words: its message, else the name of its type.
inline std::string errorText(const webrtc::RTCError& e) {
  return e.message()[0] ? e.message() : webrtc::ToString(e.type());
}

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>> peerFactory(
    std::shared_ptr<const encode::EncoderFactory> encoders);

// Makes a peer connection whose browser's key-frame requests reach this link even when no
// frame is on its way (the stack alone would wait for the screen to change). The hook is
// taken by the connection the call makes.
base::Result<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> newPeerConnection(
    webrtc::PeerConnectionFactoryInterface& factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& config,
    webrtc::PeerConnectionDependencies deps, std::weak_ptr<MediaLink> link);

// The factory's signaling thread, where closing a peer connection waits on the stack
// instead of on the agent's loop; null before the factory exists.
rtc::Thread* rtcSignalingThread();

}  // namespace tovrin::session
