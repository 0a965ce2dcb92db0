// What a VP9 frame's uncompressed header says about where its picture went, enough to
// show that picture again without encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovrin::encode {

// A frame that shows again the picture of frame (the last one sent) from the reference
// slot it was stored in: one header with show_existing_frame set, which a decoder takes
// in order and which changes none of its references. Empty when frame is not a single
// shown frame that went to a slot.
std::vector<std::uint8_t> vp9ShowAgain(std::span<const std::uint8_t> frame);

}  // namespace tovrin::encode
