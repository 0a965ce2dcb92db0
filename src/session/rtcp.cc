#include "session/rtcp.h"

namespace tovrin::session {

std::string_view keyFrameRequest(std::span<const std::uint8_t> rtcp) {
  constexpr std::uint8_t kPayloadSpecificFeedback = 206;
  std::size_t at = 0;
  while (at + 4 <= rtcp.size()) {
    if ((rtcp[at] >> 6) != 2) return {};  // not RTCP version 2
    const std::uint8_t format = rtcp[at] & 0x1f;
    const std::uint8_t type = rtcp[at + 1];
    const std::size_t length = (static_cast<std::size_t>(rtcp[at + 2]) << 8 | rtcp[at + 3]) + 1;
    if (at + length * 4 > rtcp.size()) return {};
    if (type == kPayloadSpecificFeedback && format == 1) return "PLI";
    if (type == kPayloadSpecificFeedback && format == 4) return "FIR";
    at += length * 4;
  }
  return {};
}

}  // namespace tovrin::session
