// BGRX to I420 (BT.601 studio range) in integer arithmetic, on the fastest code path the
// processor offers; every path gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace tovrin::encode {

// Destination planes: Y at full size, U and V at half size rounded up.
struct I420Planes {
  std::uint8_t* Y = nullptr;
  std::uint8_t* U = nullptr;
  std::uint8_t* V = nullptr;
  int YStride = 0;
  int UVStride = 0;
};

// The code paths: the portable one, and AVX2 and AVX-512 (F and BW) on processors that have
// them. All give the same bytes.
enum class ConvertPath { Portable, AVX2, AVX512 };

// The paths this processor can run, the fastest last.
std::vector<ConvertPath> AvailableConvertPaths();

// Converts rows [begin, end) of a width-pixel picture; begin is even. A lone last row
// (or column) is paired with itself.
void ConvertRows(const std::uint8_t* src, int stride, int width, int begin, int end,
                 const I420Planes& dst);
void ConvertRows(ConvertPath path, const std::uint8_t* src, int stride, int width, int begin,
                 int end, const I420Planes& dst);

// Converts a whole picture, in bands of rows on up to `threads` threads (at most 16).
void ConvertFrame(const std::uint8_t* src, int stride, int width, int height, const I420Planes& dst,
                  int threads);

}  // namespace tovrin::encode
