#include "encode/convert.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace tovrin::encode {
namespace {

// U and V of one 2x2 block given its four pixels.
inline void chroma(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                   const std::uint8_t* d, std::uint8_t* u, std::uint8_t* v) {
  int B = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
  int G = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
  int R = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
  *u = static_cast<std::uint8_t>((-38 * R - 74 * G + 112 * B + 32896) >> 8);
  *v = static_cast<std::uint8_t>((112 * R - 94 * G - 18 * B + 32896) >> 8);
}

// Plain loops over little-endian pixel words (B in the low byte), written so that the
// compiler vectorises them.
// Y = ((66R + 129G + 25B + 128) >> 8) + 16.
void lumaRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict y, int n) {
  for (int x = 0; x < n; x++) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * x, 4);
    std::uint32_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
    y[x] = static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 4224) >> 8);
  }
}

void chromaRow(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
               std::uint8_t* __restrict u, std::uint8_t* __restrict v, int n) {
  const std::uint32_t mask = 0x00FF00FF, two = 0x00020002;
  for (int x = 0; x < n; x++) {
    std::uint32_t a, b, c, d;
    std::memcpy(&a, r0 + 8 * x, 4);
    std::memcpy(&b, r0 + 8 * x + 4, 4);
    std::memcpy(&c, r1 + 8 * x, 4);
    std::memcpy(&d, r1 + 8 * x + 4, 4);
    // (B, R) and (G, X) in 16-bit halves: sums of four cannot carry.
    std::uint32_t br = (a & mask) + (b & mask) + (c & mask) + (d & mask) + two;
    std::uint32_t gx =
        ((a >> 8) & mask) + ((b >> 8) & mask) + ((c >> 8) & mask) + ((d >> 8) & mask) + two;
    int B = static_cast<int>((br & 0xffff) >> 2), R = static_cast<int>(br >> 18),
        G = static_cast<int>((gx & 0xffff) >> 2);
    u[x] = static_cast<std::uint8_t>((-38 * R - 74 * G + 112 * B + 32896) >> 8);
    v[x] = static_cast<std::uint8_t>((112 * R - 94 * G - 18 * B + 32896) >> 8);
  }
}

// Columns [from, width) of one pair of rows; from is even. When the pair is one row
// taken twice (r0 == r1) only its own Y row is written.
void portableRow(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                 std::uint8_t* u, std::uint8_t* v, int from, int width) {
  int n = width - from;
  if (n <= 0) return;
  lumaRow(r0 + 4 * from, y0 + from, n);
  if (r1 != r0) lumaRow(r1 + 4 * from, y1 + from, n);
  chromaRow(r0 + 4 * from, r1 + 4 * from, u + from / 2, v + from / 2, n / 2);
  if (n % 2 != 0) {  // odd width: the last column pairs with itself
    const std::uint8_t* a = r0 + 4 * (width - 1);
    const std::uint8_t* c = r1 + 4 * (width - 1);
    chroma(a, a, c, c, u + (width - 1) / 2, v + (width - 1) / 2);
  }
}

// Pixel words split into 16-bit (B, R) and (G, X) pairs: one multiply-add of each pair
// gives luma, and sums of pairs never carry (at most 4 x 255).
struct avx2Split {
  __m256i br, gx;
};

__attribute__((target("avx2"))) inline avx2Split avx2Load(const std::uint8_t* p) {
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(px, 8)};
}

// 66R + 129G + 25B + 4224 of eight pixels, in 32-bit lanes (below 65536).
__attribute__((target("avx2"))) inline __m256i avx2LumaSum(avx2Split s) {
  __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, _mm256_set1_epi32((66 << 16) | 25)),
                                 _mm256_madd_epi16(s.gx, _mm256_set1_epi32(129)));
  return _mm256_add_epi32(sum, _mm256_set1_epi32(4224));
}

// The Y bytes (sum >> 8) of thirty-two pixels, in order.
__attribute__((target("avx2"))) inline void avx2StoreLuma(const avx2Split* s, std::uint8_t* out) {
  __m256i lo = _mm256_packus_epi32(avx2LumaSum(s[0]), avx2LumaSum(s[1]));
  __m256i hi = _mm256_packus_epi32(avx2LumaSum(s[2]), avx2LumaSum(s[3]));
  __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(out),
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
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
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    avx2Split a[4], b[4];
    for (int i = 0; i < 4; i++) {
      a[i] = avx2Load(r0 + 4 * x + 32 * i);
      b[i] = avx2Load(r1 + 4 * x + 32 * i);
    }
    avx2StoreLuma(a, y0 + x);
    if (r1 != r0) avx2StoreLuma(b, y1 + x);
    __m256i avgBR[2], avgGX[2];
    for (int h = 0; h < 2; h++) {
      // Sums of the two rows, then of neighbouring pixels: hadd pairs them within
      // 128-bit lanes and the permute puts the blocks back in order.
      __m256i br = _mm256_hadd_epi32(_mm256_add_epi16(a[2 * h].br, b[2 * h].br),
                                     _mm256_add_epi16(a[2 * h + 1].br, b[2 * h + 1].br));
      __m256i gx = _mm256_hadd_epi32(_mm256_add_epi16(a[2 * h].gx, b[2 * h].gx),
                                     _mm256_add_epi16(a[2 * h + 1].gx, b[2 * h + 1].gx));
      avgBR[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_permute4x64_epi64(br, 0xD8), two), 2);
      avgGX[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_permute4x64_epi64(gx, 0xD8), two), 2);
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

// g++ 12's own AVX-512 headers start from an undefined register and then warn about it
// (GCC bug 105593); nothing here reads an undefined value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same sums as the AVX2 path, sixty-four columns at a time. Where the AVX2 path pairs
// neighbouring pixels with hadd, which has no 512-bit form, a two-source permute takes the
// even and the odd pixels of thirty-two; both byte packs work within 128-bit lanes, so
// one dword permute puts their results back in order.
struct avx512Split {
  __m512i br, gx;
};

__attribute__((target("avx512f,avx512bw"))) inline avx512Split avx512Load(const std::uint8_t* p) {
  __m512i px = _mm512_loadu_si512(p);
  return {_mm512_and_si512(px, _mm512_set1_epi32(0x00FF00FF)), _mm512_srli_epi16(px, 8)};
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i avx512LumaSum(avx512Split s) {
  __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(s.br, _mm512_set1_epi32((66 << 16) | 25)),
                                 _mm512_madd_epi16(s.gx, _mm512_set1_epi32(129)));
  return _mm512_add_epi32(sum, _mm512_set1_epi32(4224));
}

// Dword k of lane j after two lane-wise packs holds four values of input k taken from
// position 4j: this order lists them input by input.
__attribute__((target("avx512f"))) inline __m512i avx512PackOrder() {
  return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

__attribute__((target("avx512f,avx512bw"))) inline void avx512StoreLuma(const avx512Split* s,
                                                                        std::uint8_t* out) {
  __m512i lo = _mm512_packus_epi32(avx512LumaSum(s[0]), avx512LumaSum(s[1]));
  __m512i hi = _mm512_packus_epi32(avx512LumaSum(s[2]), avx512LumaSum(s[3]));
  __m512i bytes = _mm512_packus_epi16(_mm512_srli_epi16(lo, 8), _mm512_srli_epi16(hi, 8));
  _mm512_storeu_si512(out, _mm512_permutexvar_epi32(avx512PackOrder(), bytes));
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i avx512Chroma(__m512i br, __m512i gx,
                                                                        int coefB, int coefR,
                                                                        int coefG) {
  __m512i cBR = _mm512_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(coefR) << 16) |
                                                   static_cast<std::uint16_t>(coefB)));
  __m512i cG = _mm512_set1_epi32(static_cast<std::uint16_t>(coefG));
  __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(br, cBR), _mm512_madd_epi16(gx, cG));
  return _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(32896)), 8);
}

// The (B, R) or (G, X) averages of the sixteen 2x2 blocks of thirty-two columns, given the
// two rows' sums of each half.
__attribute__((target("avx512f,avx512bw"))) inline __m512i avx512Blocks(__m512i first,
                                                                        __m512i second) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  __m512i sum = _mm512_add_epi16(_mm512_permutex2var_epi32(first, even, second),
                                 _mm512_permutex2var_epi32(first, odd, second));
  return _mm512_srli_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(2)), 2);
}

__attribute__((target("avx512f,avx512bw"))) int avx512Pair(const std::uint8_t* r0,
                                                           const std::uint8_t* r1, std::uint8_t* y0,
                                                           std::uint8_t* y1, std::uint8_t* u,
                                                           std::uint8_t* v, int width) {
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    avx512Split a[4], b[4];
    for (int i = 0; i < 4; i++) {
      a[i] = avx512Load(r0 + 4 * x + 64 * i);
      b[i] = avx512Load(r1 + 4 * x + 64 * i);
    }
    avx512StoreLuma(a, y0 + x);
    if (r1 != r0) avx512StoreLuma(b, y1 + x);
    __m512i avgBR[2], avgGX[2];
    for (int h = 0; h < 2; h++) {
      avgBR[h] = avx512Blocks(_mm512_add_epi16(a[2 * h].br, b[2 * h].br),
                              _mm512_add_epi16(a[2 * h + 1].br, b[2 * h + 1].br));
      avgGX[h] = avx512Blocks(_mm512_add_epi16(a[2 * h].gx, b[2 * h].gx),
                              _mm512_add_epi16(a[2 * h + 1].gx, b[2 * h + 1].gx));
    }
    __m512i u16 = _mm512_packs_epi32(avx512Chroma(avgBR[0], avgGX[0], 112, -38, -74),
                                     avx512Chroma(avgBR[1], avgGX[1], 112, -38, -74));
    __m512i v16 = _mm512_packs_epi32(avx512Chroma(avgBR[0], avgGX[0], -18, 112, -94),
                                     avx512Chroma(avgBR[1], avgGX[1], -18, 112, -94));
    __m512i uv = _mm512_permutexvar_epi32(avx512PackOrder(), _mm512_packus_epi16(u16, v16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
  }
  return x;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool hasAVX512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

ConvertPath bestPath() {
  return hasAVX512() ? ConvertPath::AVX512 : hasAVX2() ? ConvertPath::AVX2 : ConvertPath::Portable;
}

}  // namespace

std::vector<ConvertPath> AvailableConvertPaths() {
  std::vector<ConvertPath> paths{ConvertPath::Portable};
  if (hasAVX2()) paths.push_back(ConvertPath::AVX2);
  if (hasAVX512()) paths.push_back(ConvertPath::AVX512);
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
    int done = 0;
    if (path == ConvertPath::AVX512) {
      done = avx512Pair(r0, r1, y0, y1, u, v, width);
    } else if (path == ConvertPath::AVX2) {
      done = avx2Pair(r0, r1, y0, y1, u, v, width);
    }
    // The AVX-512 path leaves fewer than 64 columns, of which the AVX2 one takes 32.
    if (path == ConvertPath::AVX512 && hasAVX2()) {
      done += avx2Pair(r0 + 4 * done, r1 + 4 * done, y0 + done, y1 + done, u + done / 2,
                       v + done / 2, width - done);
    }
    portableRow(r0, r1, y0, y1, u, v, done, width);
  }
}

void ConvertRows(const std::uint8_t* src, int stride, int width, int begin, int end,
                 const I420Planes& dst) {
  ConvertRows(bestPath(), src, stride, width, begin, end, dst);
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
