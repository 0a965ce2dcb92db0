#include "encode/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encode/pictures.h"

namespace tovrin::encode {
namespace {

struct Planes {
  int w, h, cw, ch;
  std::vector<std::uint8_t> y, u, v;
  Planes(int width, int height)
      : w(width),
        h(height),
        cw((width + 1) / 2),
        ch((height + 1) / 2),
        y(static_cast<size_t>(w) * h, 0xEE),
        u(static_cast<size_t>(cw) * ch, 0xEE),
        v(static_cast<size_t>(cw) * ch, 0xEE) {}
  I420Planes Dst() { return {y.data(), u.data(), v.data(), w, cw}; }
  bool operator==(const Planes&) const = default;
};

// The formula, pixel by pixel; a lone last row or column stands in for its missing
// neighbour.
Planes expected(const std::vector<std::uint8_t>& src, int stride, int w, int h) {
  Planes out(w, h);
  auto px = [&](int x, int y) { return &src[static_cast<size_t>(y) * stride + 4 * x]; };
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const std::uint8_t* p = px(x, y);
      out.y[y * w + x] =
          static_cast<std::uint8_t>((66 * p[2] + 129 * p[1] + 25 * p[0] + 4224) >> 8);
    }
  }
  for (int cy = 0; cy < out.ch; cy++) {
    for (int cx = 0; cx < out.cw; cx++) {
      int x0 = 2 * cx, x1 = std::min(2 * cx + 1, w - 1), y0 = 2 * cy,
          y1 = std::min(2 * cy + 1, h - 1);
      int avg[3];
      for (int c = 0; c < 3; c++) {
        avg[c] = (px(x0, y0)[c] + px(x1, y0)[c] + px(x0, y1)[c] + px(x1, y1)[c] + 2) >> 2;
      }
      int B = avg[0], G = avg[1], R = avg[2];
      out.u[cy * out.cw + cx] =
          static_cast<std::uint8_t>((-38 * R - 74 * G + 112 * B + 32896) >> 8);
      out.v[cy * out.cw + cx] = static_cast<std::uint8_t>((112 * R - 94 * G - 18 * B + 32896) >> 8);
    }
  }
  return out;
}

struct Shape {
  int width, height, padding;  // padding: bytes after each row, left as noise
};

const Shape shapes[] = {
    {1, 1, 0},   {2, 2, 0},  {3, 5, 4},    {16, 16, 0}, {31, 3, 8},   {32, 2, 0},    {33, 7, 12},
    {64, 64, 0}, {65, 9, 3}, {95, 4, 100}, {100, 6, 8}, {130, 17, 4}, {640, 360, 0}, {641, 361, 60},
};

TEST(Convert, EveryPathMatchesTheFormula) {
  std::uint32_t seed = 1;
  for (const Shape& s : shapes) {
    int stride = s.width * 4 + s.padding;
    auto src = pictures::Noise(stride, s.height, seed++);
    Planes want = expected(src, stride, s.width, s.height);
    for (ConvertPath path : AvailableConvertPaths()) {
      SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " stride " << stride
                                      << " path " << static_cast<int>(path));
      Planes got(s.width, s.height);
      ConvertRows(path, src.data(), stride, s.width, 0, s.height, got.Dst());
      EXPECT_TRUE(got == want);
    }
  }
}

TEST(Convert, ExtremeColoursMatchTheFormula) {
  // Pure black, white and primaries drive every sum to its end of the range.
  const int w = 64, h = 4, stride = w * 4;
  std::vector<std::uint8_t> src(stride * h);
  const std::uint8_t colours[][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},
                                     {0, 255, 0}, {0, 0, 255},     {255, 255, 0}};
  for (int i = 0; i < w * h; i++) {
    const std::uint8_t* c = colours[(i / 2 + i / w) % 6];
    std::copy(c, c + 3, &src[4 * i]);
    src[4 * i + 3] = static_cast<std::uint8_t>(i);
  }
  Planes want = expected(src, stride, w, h);
  for (ConvertPath path : AvailableConvertPaths()) {
    Planes got(w, h);
    ConvertRows(path, src.data(), stride, w, 0, h, got.Dst());
    EXPECT_TRUE(got == want) << "path " << static_cast<int>(path);
  }
}

TEST(Convert, BandsOnThreadsGiveTheSamePicture) {
  struct Case {
    int width, height, threads;
  } cases[] = {{1000, 1000, 4}, {1920, 1080, 3}, {1366, 768, 4}, {64, 6, 16}, {17, 3, 4}};
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.threads);
    int stride = c.width * 4 + 8;
    auto src = pictures::Noise(stride, c.height, seed++);
    Planes got(c.width, c.height);
    ConvertFrame(src.data(), stride, c.width, c.height, got.Dst(), c.threads);
    EXPECT_TRUE(got == expected(src, stride, c.width, c.height));
  }
}

}  // namespace
}  // namespace tovrin::encode
