#include <algorithm>

#include "session/frames.h"

namespace tovrin::session {

void bakeCursor(const frame::WritableFrame& frame, const desktop::Cursor& cursor,
                desktop::Point pointer) {
  std::uint8_t* pix = frame.Pix.data();
  const int width = frame.Width, height = frame.Height, stride = frame.Stride;
  const std::int64_t cw = cursor.Width, ch = cursor.Height;
  if (pix == nullptr || cw <= 0 || ch <= 0 ||
      cursor.Pixels.size() < static_cast<std::size_t>(cw * ch)) {
    return;
  }
  const std::int64_t left = std::int64_t{pointer.X} - cursor.HotX;
  const std::int64_t top = std::int64_t{pointer.Y} - cursor.HotY;
  // The image rows and columns that land inside the picture.
  const std::int64_t cx0 = std::max<std::int64_t>(0, -left);
  const std::int64_t cx1 = std::min<std::int64_t>(cw, width - left);
  const std::int64_t cy0 = std::max<std::int64_t>(0, -top);
  const std::int64_t cy1 = std::min<std::int64_t>(ch, height - top);
  for (std::int64_t cy = cy0; cy < cy1; cy++) {
    std::uint8_t* row = pix + (top + cy) * stride;
    for (std::int64_t cx = cx0; cx < cx1; cx++) {
      std::uint32_t p = cursor.Pixels[cy * cw + cx];
      std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* px = row + (left + cx) * 4;
      for (int i = 0; i < 3; i++) {
        std::uint32_t colour = (p >> (8 * i)) & 0xff;
        px[i] = static_cast<std::uint8_t>((px[i] * (255 - a) + colour * a) / 255);
      }
    }
  }
}

}  // namespace tovrin::session
