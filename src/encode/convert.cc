#include "encode/convert.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace tovrin::encode {
namespace {

// Y = ((66R + 129G + 25B + 128) >> 8) + 16.
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((66 * p[2] + 129 * p[1] + 25 * p[0] + 4224) >> 8);
}

// U and V of one 2x2 block given its four pixels.
inline void chroma(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                   const std::uint8_t* d, std::uint8_t* u, std::uint8_t* v) {
  int B = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
  int G = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
  int R = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
  *u = static_cast<std::uint8_t>((-38 * R - 74 * G + 112 * B + 32896) >> 8);
  *v = static_cast<std::uint8_t>((112 * R - 94 * G - 18 * B + 32896) >> 8);
}

// Columns [from, width) of one pair of rows; from is even. With TwoRows false the pair
// is one row taken twice and only its own Y row is written.
template <bool TwoRows>
void portablePair(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                  std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                  std::uint8_t* __restrict u, std::uint8_t* __restrict v, int from, int width) {
  int x = from;
  for (; x + 1 < width; x += 2) {
    const std::uint8_t* a = r0 + 4 * x;
    const std::uint8_t* c = r1 + 4 * x;
    y0[x] = luma(a);
    y0[x + 1] = luma(a + 4);
    if constexpr (TwoRows) {
      y1[x] = luma(c);
      y1[x + 1] = luma(c + 4);
    }
    chroma(a, a + 4, c, c + 4, u + x / 2, v + x / 2);
  }
  if (x < width) {  // odd width: the last column pairs with itself
    const std::uint8_t* a = r0 + 4 * x;
    const std::uint8_t* c = r1 + 4 * x;
    y0[x] = luma(a);
    if constexpr (TwoRows) y1[x] = luma(c);
    chroma(a, a, c, c, u + x / 2, v + x / 2);
  }
}

void portableRow(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                 std::uint8_t* u, std::uint8_t* v, int from, int width) {
  if (r0 == r1) {
    portablePair<false>(r0, r1, y0, nullptr, u, v, from, width);
  } else {
    portablePair<true>(r0, r1, y0, y1, u, v, from, width);
  }
}

// Y of eight pixels as 32-bit lanes: pixel words split into 16-bit (B, R) and (G, X)
// pairs, each multiplied and added in one step.
__attribute__((target("avx2"))) inline __m256i avx2Luma(__m256i px) {
  const __m256i maskBR = _mm256_set1_epi32(0x00FF00FF);
  const __m256i coefBR = _mm256_set1_epi32((66 << 16) | 25);
  const __m256i coefG = _mm256_set1_epi32(129);
  __m256i br = _mm256_and_si256(px, maskBR);
  __m256i gx = _mm256_srli_epi16(px, 8);
  __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, coefBR), _mm256_madd_epi16(gx, coefG));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(4224)), 8);
}

// Thirty-two pixels of Y, in order.
__attribute__((target("avx2"))) inline void avx2StoreLuma(const std::uint8_t* row,
                                                          std::uint8_t* out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i y[4];
  for (int i = 0; i < 4; i++) {
    y[i] = avx2Luma(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * i)));
  }
  __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(y[2], y[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
}

// U or V of eight blocks from their averaged (B, R) and (G, X) pairs.
__attribute__((target("avx2"))) inline __m256i avx2Chroma(__m256i br, __m256i gx, int coefB,
                                                          int coefR, int coefG) {
  __m256i cBR = _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(coefR) << 16) |
                                                   static_cast<std::uint16_t>(coefB)));
  __m256i cG = _mm256_set1_epi32(static_cast<std::uint16_t>(coefG));
  __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, cBR), _mm256_madd_epi16(gx, cG));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32896)), 8);
}

// Thirty-two columns at a time of one pair of rows; returns the columns done.
__attribute__((target("avx2"))) int avx2Pair(const std::uint8_t* r0, const std::uint8_t* r1,
                                             std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                             std::uint8_t* v, int width) {
  const __m256i maskBR = _mm256_set1_epi32(0x00FF00FF);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* a = r0 + 4 * x;
    const std::uint8_t* b = r1 + 4 * x;
    avx2StoreLuma(a, y0 + x);
    if (r1 != r0) avx2StoreLuma(b, y1 + x);
    // Sums of the two rows, then of neighbouring pixels: (B, R) and (G, X) stay in
    // 16-bit halves that cannot carry (at most 4 x 255).
    __m256i sBR[4], sGX[4];
    for (int i = 0; i < 4; i++) {
      __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32 * i));
      __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * i));
      sBR[i] = _mm256_add_epi16(_mm256_and_si256(pa, maskBR), _mm256_and_si256(pb, maskBR));
      sGX[i] = _mm256_add_epi16(_mm256_srli_epi16(pa, 8), _mm256_srli_epi16(pb, 8));
    }
    __m256i avgBR[2], avgGX[2];
    for (int h = 0; h < 2; h++) {
      // hadd pairs neighbours within 128-bit lanes; the permute puts blocks in order.
      __m256i br = _mm256_permute4x64_epi64(_mm256_hadd_epi32(sBR[2 * h], sBR[2 * h + 1]), 0xD8);
      __m256i gx = _mm256_permute4x64_epi64(_mm256_hadd_epi32(sGX[2 * h], sGX[2 * h + 1]), 0xD8);
      avgBR[h] = _mm256_srli_epi16(_mm256_add_epi16(br, two), 2);
      avgGX[h] = _mm256_srli_epi16(_mm256_add_epi16(gx, two), 2);
    }
    __m256i u16 = _mm256_packs_epi32(avx2Chroma(avgBR[0], avgGX[0], 112, -38, -74),
                                     avx2Chroma(avgBR[1], avgGX[1], 112, -38, -74));
    __m256i v16 = _mm256_packs_epi32(avx2Chroma(avgBR[0], avgGX[0], -18, 112, -94),
                                     avx2Chroma(avgBR[1], avgGX[1], -18, 112, -94));
    __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(u16, v16), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

std::vector<ConvertPath> AvailableConvertPaths() {
  std::vector<ConvertPath> paths{ConvertPath::Portable};
  if (hasAVX2()) paths.push_back(ConvertPath::AVX2);
  return paths;
}

void ConvertRows(ConvertPath path, const std::uint8_t* src, int stride, int width, int begin,
                 int end, const I420Planes& dst) {
  for (int y = begin; y < end; y += 2) {
    const std::uint8_t* r0 = src + static_cast<std::ptrdiff_t>(y) * stride;
    const std::uint8_t* r1 = y + 1 < end ? r0 + stride : r0;
    std::uint8_t* y0 = dst.Y + static_cast<std::ptrdiff_t>(y) * dst.YStride;
    std::uint8_t* y1 = y0 + dst.YStride;
    std::uint8_t* u = dst.U + static_cast<std::ptrdiff_t>(y / 2) * dst.UVStride;
    std::uint8_t* v = dst.V + static_cast<std::ptrdiff_t>(y / 2) * dst.UVStride;
    int done = path == ConvertPath::AVX2 ? avx2Pair(r0, r1, y0, y1, u, v, width) : 0;
    portableRow(r0, r1, y0, y1, u, v, done, width);
  }
}

void ConvertRows(const std::uint8_t* src, int stride, int width, int begin, int end,
                 const I420Planes& dst) {
  ConvertRows(hasAVX2() ? ConvertPath::AVX2 : ConvertPath::Portable, src, stride, width, begin, end,
              dst);
}

void ConvertFrame(const std::uint8_t* src, int stride, int width, int height, const I420Planes& dst,
                  int threads) {
  int n = std::clamp(threads, 1, 16);
  if (n == 1) {
    ConvertRows(src, stride, width, 0, height, dst);
    return;
  }
  int band = ((height / n) + 1) & ~1;
  auto convertBand = [&](int i) {
    int begin = std::min(i * band, height);
    int end = i == n - 1 ? height : std::min((i + 1) * band, height);
    if (begin < end) ConvertRows(src, stride, width, begin, end, dst);
  };
  std::thread workers[16];
  for (int i = 1; i < n; i++) {
    try {
      workers[i] = std::thread(convertBand, i);
    } catch (const std::system_error&) {
      convertBand(i);  // no thread to be had: this band on the calling thread
    }
  }
  convertBand(0);
  for (int i = 1; i < n; i++) {
    if (workers[i].joinable()) workers[i].join();
  }
}

}  // namespace tovrin::encode
