// Our encoders behind the stack's codec interfaces: the formats offered are exactly the
// encoder factory's codecs, in its order, and each stream's encoder is one of ours fed
// with the pipeline's BGRX frames.
#pragma once

#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <memory>

#include "encode/encode.h"

namespace tovrin::session {

// The encoder factory's codecs as the stack names them.
std::vector<webrtc::SdpVideoFormat> sdpFormats(const encode::EncoderFactory& factory);

std::unique_ptr<webrtc::VideoEncoderFactory> newStackEncoderFactory(
    std::shared_ptr<const encode::EncoderFactory> factory);

// Lists the same formats (the stack refuses a description it could not receive) but
// creates no decoder: this side only sends.
std::unique_ptr<webrtc::VideoDecoderFactory> newStackDecoderFactory(
    std::shared_ptr<const encode::EncoderFactory> factory);

}  // namespace tovrin::session
