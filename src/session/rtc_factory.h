// The process's one peer-connection factory, with its own network, worker and signaling
// threads, made by the first session with the encoder factory's codecs and no others.
#pragma once

#include <api/peer_connection_interface.h>

#include <memory>

#include "base/error.h"
#include "encode/encode.h"

namespace tovrin::session {

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>> peerFactory(
    std::shared_ptr<const encode::EncoderFactory> encoders);

// The factory's signaling thread, where closing a peer connection waits on the stack
// instead of on the agent's loop; null before the factory exists.
rtc::Thread* rtcSignalingThread();

}  // namespace tovrin::session
