#include "session/frames.h"

#include <gtest/gtest.h>

#include <random>

namespace tovrin::session {
namespace {

TEST(FitWithinTest, KeepsShapeNeverEnlargesAndStaysEven) {
  struct Case {
    int w, h;
    StreamDimensions target, want;
  } cases[] = {
      {1366, 768, {1920, 1080}, {1366, 768}},
      {1365, 767, {1920, 1080}, {1364, 766}},
      {1920, 1080, {1920, 1080}, {1920, 1080}},
      {3840, 2160, {1280, 720}, {1280, 720}},
      {2560, 1440, {1920, 1080}, {1920, 1080}},
      {2560, 1600, {1920, 1080}, {1728, 1080}},  // the height limits
      {1920, 1200, {960, 1080}, {960, 600}},     // the width limits
      {400, 300, {100, 100}, {212, 160}},        // no side below 160
      {300, 400, {100, 100}, {160, 212}},
      {100, 80, {50, 40}, {100, 80}},  // smaller than the floor: never enlarged
      {100, 80, {1920, 1080}, {100, 80}},
      {1921, 1081, {0, 0}, {1920, 1080}},  // no limit
      {1921, 1081, {1280, 0}, {1920, 1080}},
      {1921, 1081, {-5, 720}, {1920, 1080}},
      {5000, 100, {1000, 1000}, {5000, 100}},  // the short side may not go below 160
      {1000, 1000, {1, 1}, {160, 160}},
      {0, 0, {1920, 1080}, {0, 0}},  // screen not known yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitWithin(c.w, c.h, c.target), c.want)
        << c.w << "x" << c.h << " into " << c.target.Width << "x" << c.target.Height;
  }
}

// A picture with its own stride, filled with random bytes (padding included).
struct Picture {
  std::vector<std::uint8_t> pix;
  frame::Frame frame;

  Picture(int w, int h, int stride, std::mt19937& rng) : pix(static_cast<std::size_t>(stride) * h) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : pix) b = static_cast<std::uint8_t>(byte(rng));
    frame = {pix, w, h, stride};
  }
};

// The box filter written out plainly, one output pixel at a time.
std::vector<std::uint8_t> referenceScale(const frame::Frame& src, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  const long long W = src.Width, H = src.Height;
  for (int y = 0; y < h; y++) {
    long long y0 = y * H / h, y1 = std::min(H * (y + 1) / h, H);
    if (y1 < y0 + 1) y1 = y0 + 1;
    for (int x = 0; x < w; x++) {
      long long x0 = std::min(W, W * x / w), next = std::min(W, W * (x + 1) / w);
      long long x1 = std::max(x0 + 1, next);
      for (int ch = 0; ch < 3; ch++) {
        unsigned long long total = 0;
        for (long long sy = y0; sy < y1; sy++) {
          for (long long sx = x0; sx < x1; sx++) total += src.Pix[sy * src.Stride + sx * 4 + ch];
        }
        out[(static_cast<std::size_t>(y) * w + x) * 4 + ch] = static_cast<std::uint8_t>(
            total / static_cast<unsigned long long>((y1 - y0) * (x1 - x0)));
      }
      out[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> bytes(const frame::Frame& f) { return {f.Pix.begin(), f.Pix.end()}; }

TEST(ScaleFrameTest, MatchesTheReferenceOnRandomFrames) {
  struct Case {
    int W, H, padding, w, h;
  } cases[] = {
      {2560, 1440, 0, 1920, 1080},
      {1365, 767, 12, 1364, 766},
      {1366, 768, 4, 683, 384},
      {37, 23, 8, 5, 3},
      {33, 17, 0, 33, 17},
      {31, 29, 4, 7, 29},
      {17, 13, 0, 40, 30},
      {1, 1, 0, 3, 2},
      {640, 480, 64, 1, 1},
      {4100, 3, 0, 1, 1},  // one output pixel covering more than 4096 source pixels
      {5, 7, 0, 2, 3},
  };
  std::mt19937 rng(7);
  for (int workers : {1, 3, 8}) {
    ScaleBuffer buffer(workers);
    for (const auto& c : cases) {
      Picture p(c.W, c.H, c.W * 4 + c.padding, rng);
      frame::Frame out = scaleFrame(p.frame, c.w, c.h, buffer);
      ASSERT_EQ(out.Width, c.w);
      ASSERT_EQ(out.Height, c.h);
      ASSERT_EQ(out.Stride, c.w * 4);
      ASSERT_TRUE(out.Valid());
      EXPECT_EQ(bytes(out), referenceScale(p.frame, c.w, c.h))
          << c.W << "x" << c.H << " -> " << c.w << "x" << c.h << " on " << workers;
    }
  }
}

TEST(ScaleFrameTest, ExtremeAveragesAreExact) {
  // All 255 (the largest sums) and sums just below a multiple of the area.
  for (int value : {255, 254, 1}) {
    std::vector<std::uint8_t> pix(64 * 64 * 4, static_cast<std::uint8_t>(value));
    frame::Frame src{pix, 64, 64, 64 * 4};
    ScaleBuffer buffer(2);
    for (int size : {1, 3, 7, 21, 63}) {
      frame::Frame out = scaleFrame(src, size, size, buffer);
      EXPECT_EQ(bytes(out), referenceScale(src, size, size)) << value << " to " << size;
    }
  }
}

TEST(ScaleFrameTest, ReusesTheBufferAndRefusesBadInput) {
  std::mt19937 rng(3);
  Picture big(200, 100, 800, rng), small(50, 40, 200, rng);
  ScaleBuffer buffer(2);
  frame::Frame first = scaleFrame(big.frame, 100, 50, buffer);
  const std::uint8_t* where = first.Pix.data();
  // A smaller output fits in the same memory.
  frame::Frame second = scaleFrame(small.frame, 30, 20, buffer);
  EXPECT_EQ(second.Pix.data(), where);
  EXPECT_EQ(bytes(second), referenceScale(small.frame, 30, 20));

  EXPECT_EQ(scaleFrame(big.frame, 0, 10, buffer).Width, 0);
  EXPECT_EQ(scaleFrame(big.frame, 10, -1, buffer).Width, 0);
  frame::Frame shortPix{std::span(big.pix).first(100), 200, 100, 800};
  EXPECT_EQ(scaleFrame(shortPix, 10, 10, buffer).Width, 0);
}

// A frame of one colour, with byte 3 set to a marker that baking must keep.
std::vector<std::uint8_t> plain(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < pix.size(); i += 4) {
    pix[i] = b;
    pix[i + 1] = g;
    pix[i + 2] = r;
    pix[i + 3] = 0x5A;
  }
  return pix;
}

std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& pix, int w, int x, int y) {
  const std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(BakeCursorTest, BlendsStraightAlphaOverTheFrame) {
  auto pix = plain(4, 3, 10, 20, 30);
  desktop::Cursor cursor{1, 2, 1, 0, 0, {0x80FF0000, 0xFF0000FF}};  // half red, opaque blue
  bakeCursor({pix, 4, 3, 16}, cursor, {1, 1});
  // new = (old * (255 - a) + colour * a) / 255 for blue, green and red.
  EXPECT_EQ(at(pix, 4, 1, 1), (std::array<std::uint8_t, 4>{4, 9, 142, 0x5A}));
  EXPECT_EQ(at(pix, 4, 2, 1), (std::array<std::uint8_t, 4>{255, 0, 0, 0x5A}));
  EXPECT_EQ(at(pix, 4, 0, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 0x5A}));
  EXPECT_EQ(at(pix, 4, 3, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 0x5A}));
}

TEST(BakeCursorTest, PlacesTheHotSpotAndClipsAtEveryEdge) {
  // A 3x3 opaque white cursor with its hot spot in the middle, and a transparent corner.
  std::vector<std::uint32_t> image(9, 0xFFFFFFFF);
  image[0] = 0x00FFFFFF;
  desktop::Cursor cursor{1, 3, 3, 1, 1, image};
  struct Case {
    desktop::Point pointer;
    std::vector<std::pair<int, int>> white;  // frame pixels that turn white
  } cases[] = {
      {{2, 2}, {{2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}},
      {{0, 0}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {{-1, -1}, {{0, 0}}},
      {{4, 3}, {{4, 2}, {3, 3}, {4, 3}}},
      {{5, 4}, {}},  // only the transparent corner lands inside
      {{-2, 1}, {}},
      {{6, 1}, {}},
      {{2, -2}, {}},
      {{2, 5}, {}},
  };
  for (const auto& c : cases) {
    const int w = 5, h = 4, stride = 24;  // 4 padding bytes per row must stay untouched
    std::vector<std::uint8_t> pix(stride * h, 7);
    bakeCursor({pix, w, h, stride}, cursor, c.pointer);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < stride / 4; x++) {
        bool white = std::find(c.white.begin(), c.white.end(), std::pair{x, y}) != c.white.end();
        const std::uint8_t* p = &pix[y * stride + x * 4];
        std::array<std::uint8_t, 4> want = white ? std::array<std::uint8_t, 4>{255, 255, 255, 7}
                                                 : std::array<std::uint8_t, 4>{7, 7, 7, 7};
        EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), want)
            << "pointer " << c.pointer.X << "," << c.pointer.Y << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(BakeCursorTest, IgnoresImagesThatDoNotHoldTheirPixels) {
  auto pix = plain(2, 2, 1, 2, 3);
  auto before = pix;
  bakeCursor({pix, 2, 2, 8}, desktop::Cursor{1, 2, 2, 0, 0, {0xFFFFFFFF}}, {0, 0});
  bakeCursor({pix, 2, 2, 8}, desktop::Cursor{1, 0, 2, 0, 0, {}}, {0, 0});
  bakeCursor({pix, 2, 2, 8}, desktop::Cursor{1, -1, -1, 0, 0, {0xFFFFFFFF}}, {0, 0});
  EXPECT_EQ(pix, before);
}

}  // namespace
}  // namespace tovrin::session
