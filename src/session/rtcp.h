// The browser's key-frame requests, read from the RTCP it sends: a Picture Loss
// Indication or a Full Intra Request anywhere in a compound packet.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovrin::session {

// The kind of the first key-frame request in a compound RTCP packet ("PLI" or "FIR"),
// or empty when it has none. Malformed packets have none.
std::string_view keyFrameRequest(std::span<const std::uint8_t> rtcp);

}  // namespace tovrin::session
