// What the session reads from the browser's answer, what it tells the browser of this host,
// and the process facts its log lines and measurements use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "encode/encode.h"

namespace tovrin::session {

// The codec of an answer: the first format of the first video section that the SDP maps
// to a codec other than a retransmission, redundancy or correction format.
struct AnsweredCodec {
  encode::Codec Codec;
  int PayloadType = 0;
};
std::optional<AnsweredCodec> answeredCodec(std::string_view sdp);

// The largest message the peer of an answer takes on its data channels, in bytes, from its
// "a=max-message-size"; 65536 when the answer does not say, 0 when it sets no limit.
std::uint64_t answeredMaxMessageSize(std::string_view sdp);

// The first offer's description of what this host can encode.
nlohmann::json hostCapabilities(const encode::EncoderFactory& encoders, int displayWidth,
                                int displayHeight);

// Seconds since the process started.
double uptime();

// TOVRIN_DEBUG_MEDIA is set: media log lines are wanted.
bool debugMedia();

}  // namespace tovrin::session
