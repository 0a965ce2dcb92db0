// Test pictures in BGRX: random noise, and a desktop-like screen (flat background,
// windows, lines of small dark glyphs, a photo-like gradient).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace tovrin::encode::pictures {

inline std::vector<std::uint8_t> Noise(int stride, int height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> pix(static_cast<size_t>(stride) * height);
  for (auto& b : pix) b = static_cast<std::uint8_t>(rng());
  return pix;
}

inline void Fill(std::vector<std::uint8_t>& pix, int stride, int x0, int y0, int w, int h,
                 std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  for (int y = y0; y < y0 + h; y++) {
    for (int x = x0; x < x0 + w; x++) {
      std::uint8_t* p = &pix[static_cast<size_t>(y) * stride + 4 * static_cast<size_t>(x)];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
}

// Lines of text-like glyphs in a box; `seed` changes which glyphs appear.
inline void Text(std::vector<std::uint8_t>& pix, int stride, int x0, int y0, int w, int h,
                 std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int line = y0; line + 14 <= y0 + h; line += 18) {
    for (int x = x0; x + 8 <= x0 + w; x += 9) {
      if (rng() % 7 == 0) continue;  // a space
      std::uint32_t shape = rng();
      for (int gy = 0; gy < 12; gy++) {
        for (int gx = 0; gx < 7; gx++) {
          if (((shape >> ((gy * 7 + gx) % 32)) & 1) && (gx == 0 || gy % 5 == 0 || gx == 6)) {
            Fill(pix, stride, x + gx, line + gy, 1, 1, 30, 30, 30);
          }
        }
      }
    }
  }
}

inline std::vector<std::uint8_t> Desktop(int width, int height, std::uint32_t seed = 1) {
  int stride = width * 4;
  std::vector<std::uint8_t> pix(static_cast<size_t>(stride) * height);
  Fill(pix, stride, 0, 0, width, height, 160, 110, 60);      // wallpaper
  Fill(pix, stride, 0, height - 32, width, 32, 40, 40, 40);  // panel
  int ww = width * 3 / 5, wh = height * 3 / 5;
  Fill(pix, stride, width / 10, height / 10, ww, wh, 250, 250, 250);  // window
  Fill(pix, stride, width / 10, height / 10, ww, 28, 220, 200, 180);  // title bar
  Text(pix, stride, width / 10 + 10, height / 10 + 40, ww - 20, wh - 50, seed);
  // a photo-like corner
  for (int y = height / 2; y < height - 40; y++) {
    for (int x = width * 3 / 4; x < width - 8; x++) {
      std::uint8_t* p = &pix[static_cast<size_t>(y) * stride + 4 * static_cast<size_t>(x)];
      p[0] = static_cast<std::uint8_t>(x * 3 + y);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = static_cast<std::uint8_t>(255 - x / 2);
    }
  }
  return pix;
}

}  // namespace tovrin::encode::pictures
