// What the encode benchmarks share, so that ours and ffmpeg's encoders get the same
// frames, the same warm-up and the same encoder thread count.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encode/pictures.h"

namespace tovrin::encode {

inline constexpr int BenchWidth = 1920, BenchHeight = 1080;
inline constexpr int BenchBitrate = 8000000, BenchFramerate = 30;

// Neither the key frame nor the start, while VP8 still adapts its speed, is what a
// running session sees.
inline constexpr int WarmUpFrames = 30;

// Two BGRX frames to alternate between: with small=true they differ in a few words of
// text, otherwise in every pixel (the second is the first inverted).
struct AlternatingFrames {
  std::vector<std::uint8_t> a, b;

  explicit AlternatingFrames(bool small) : a(pictures::Desktop(BenchWidth, BenchHeight)), b(a) {
    if (small) {
      pictures::Text(b, BenchWidth * 4, BenchWidth / 2, BenchHeight / 2, 90, 18, 99);  // ten glyphs
    } else {
      for (auto& byte : b) byte = static_cast<std::uint8_t>(255 - byte);
    }
  }
};

// The libvpx thread count our wrapper uses: the online processors, 1 to 8.
inline int EncoderThreads() {
  return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 8L));
}

}  // namespace tovrin::encode
