// Box-filter scaling: each output pixel is the truncated average of the source pixels
// it covers. Rows are shared among the buffer's workers, each with its own row of
// column sums.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "session/frames.h"

namespace tovrin::session {
namespace {

// Areas up to this many pixels divide through a reciprocal: with sums of at most
// 255 x area, (sum x (2^32 / area + 1)) >> 32 is the exact quotient while
// 255 x area^2 < 2^32.
constexpr int kMaxReciprocalArea = 4096;

// Sums four byte lanes over `columns` pixels of summed rows and divides by the area,
// which is at most kMaxReciprocalArea, so the sums fit 32 bits. Byte 3 becomes 255.
inline void averageSmall(const std::uint32_t* sum, int columns, int area,
                         const std::uint64_t* reciprocals, std::uint8_t* out) {
  __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum));
  for (int c = 1; c < columns; c++) {
    acc = _mm_add_epi32(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + 4 * c)));
  }
  if (area > 1) {
    // The high half of each lane times the reciprocal (below 2^32 for areas above 1).
    __m128i m = _mm_set1_epi32(static_cast<int>(reciprocals[area]));
    __m128i even = _mm_srli_epi64(_mm_mul_epu32(acc, m), 32);
    __m128i odd = _mm_mul_epu32(_mm_srli_epi64(acc, 32), m);
    acc = _mm_or_si128(even, _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
  }
  // Every lane is at most 255 now.
  __m128i words = _mm_packs_epi32(acc, acc);
  __m128i bytes = _mm_packus_epi16(words, words);
  std::uint32_t pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)) | 0xFF000000u;
  std::memcpy(out, &pixel, 4);
}

// The same for any area, in 64 bits and plain division.
inline void averageLarge(const std::uint32_t* sum, int columns, std::uint64_t area,
                         std::uint8_t* out) {
  std::uint64_t total[3] = {0, 0, 0};
  for (int c = 0; c < columns; c++) {
    for (int i = 0; i < 3; i++) total[i] += sum[4 * c + i];
  }
  for (int i = 0; i < 3; i++) out[i] = static_cast<std::uint8_t>(total[i] / area);
  out[3] = 255;
}

struct ScaleJob {
  const frame::Frame* src;
  std::uint8_t* dst;
  int w, h, parts;
  const int* columns;
  std::vector<std::vector<std::uint32_t>>* sums;
  const std::uint64_t* reciprocals;

  void operator()(int part) const {
    const int W = src->Width, H = src->Height;
    std::uint32_t* sum = (*sums)[part].data();
    for (int y = part; y < h; y += parts) {
      int y0 = static_cast<int>(static_cast<std::int64_t>(y) * H / h);
      int y1 =
          static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(H) * (y + 1) / h, H));
      y1 = std::max(y1, y0 + 1);
      // The column sums of the covered rows.
      const std::uint8_t* row = src->Pix.data() + static_cast<std::size_t>(y0) * src->Stride;
      for (int i = 0; i < W * 4; i++) sum[i] = row[i];
      for (int r = y0 + 1; r < y1; r++) {
        row = src->Pix.data() + static_cast<std::size_t>(r) * src->Stride;
        for (int i = 0; i < W * 4; i++) sum[i] += row[i];
      }
      const std::int64_t rows = y1 - y0;
      std::uint8_t* out = dst + static_cast<std::size_t>(y) * w * 4;
      for (int x = 0; x < w; x++) {
        int x0 = columns[x], x1 = std::max(x0 + 1, columns[x + 1]);
        std::int64_t area = rows * (x1 - x0);
        if (area <= kMaxReciprocalArea) {
          averageSmall(sum + 4 * x0, x1 - x0, static_cast<int>(area), reciprocals, out + 4 * x);
        } else {
          averageLarge(sum + 4 * x0, x1 - x0, static_cast<std::uint64_t>(area), out + 4 * x);
        }
      }
    }
  }
};

// Grows v to n entries; allocates only when its capacity is short, and then exactly n.
template <typename T>
void ensureSize(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    std::vector<T> fresh;
    fresh.reserve(n);
    v.swap(fresh);
  }
  v.resize(n);
}

}  // namespace

ScaleBuffer::ScaleBuffer(int workers)
    : pool_(std::max(workers, 1)), reciprocals_(kMaxReciprocalArea + 1) {
  sums_.resize(pool_.Size());
  for (int n = 1; n <= kMaxReciprocalArea; n++) {
    reciprocals_[n] = (std::uint64_t{1} << 32) / static_cast<std::uint64_t>(n) + 1;
  }
}

frame::Frame scaleFrame(const frame::Frame& source, int w, int h, ScaleBuffer& buffer) {
  if (!source.Valid() || w < 1 || h < 1) return {};
  const int W = source.Width;
  ensureSize(buffer.pix_, static_cast<std::size_t>(w) * h * 4);
  ensureSize(buffer.columns_, static_cast<std::size_t>(w) + 1);
  for (int i = 0; i <= w; i++) {
    buffer.columns_[i] =
        static_cast<int>(std::min<std::int64_t>(W, static_cast<std::int64_t>(W) * i / w));
  }
  for (auto& s : buffer.sums_) ensureSize(s, static_cast<std::size_t>(W) * 4);
  ScaleJob job{
      &source,       buffer.pix_.data(),        w, h, buffer.pool_.Size(), buffer.columns_.data(),
      &buffer.sums_, buffer.reciprocals_.data()};
  buffer.pool_.Run(job);
  return {std::span<const std::uint8_t>(buffer.pix_.data(), buffer.pix_.size()), w, h, w * 4};
}

}  // namespace tovrin::session
