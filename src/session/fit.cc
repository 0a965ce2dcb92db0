#include <algorithm>
#include <cmath>

#include "session/frames.h"

namespace tovrin::session {

int evenSide(double side) { return std::max(2, static_cast<int>(side) & ~1); }

StreamDimensions fitWithin(int width, int height, StreamDimensions target) {
  if (target.Width < 1 || target.Height < 1 || (target.Width >= width && target.Height >= height)) {
    // An unknown (0 x 0) screen stays 0 x 0 rather than becoming a made-up size.
    return {std::max(width, 0) & ~1, std::max(height, 0) & ~1};
  }
  double w = width, h = height;
  double s = std::min(target.Width / w, target.Height / h);
  s = std::max(s, 160 / w);
  s = std::max(s, 160 / h);
  s = std::min(s, 1.0);
  return {evenSide(std::floor(w * s)), evenSide(std::floor(h * s))};
}

}  // namespace tovrin::session
