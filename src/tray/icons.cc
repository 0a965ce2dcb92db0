#include "tray/icons.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrin::tray {
namespace {

constexpr double kScale = 44.0 / 18.0;

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

double ArchDistance(double u, double v) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double d = segmentDistance(u, v, 3.5, 15, 3.5, 7.2);
  d = std::min(d, segmentDistance(u, v, 14.5, 15, 14.5, 7.2));
  d = std::min(d, segmentDistance(u, v, 6.9, 3.8, 11.1, 3.8));
  d = std::min(d, v <= 7.2 && u <= 6.9 ? std::abs(std::hypot(u - 6.9, v - 7.2) - 3.4) : inf);
  d = std::min(d, v <= 7.2 && u >= 11.1 ? std::abs(std::hypot(u - 11.1, v - 7.2) - 3.4) : inf);
  return d;
}

Image TrayIcon(bool badge, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
               std::uint8_t alpha) {
  Image img{kIconSize, kIconSize, std::vector<std::uint8_t>(kIconSize * kIconSize * 4, 0)};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      int inside = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const double u = (x + (i + 0.5) * 0.25) / kScale;
          const double v = (y + (j + 0.5) * 0.25) / kScale;
          if (ArchDistance(u, v) <= 1.1 ||
              (badge && u >= 7.2 && u <= 10.8 && v >= 8 && v <= 11.6)) {
            ++inside;
          }
        }
      }
      if (inside == 0) continue;
      std::uint8_t* p = &img.rgba[(y * kIconSize + x) * 4];
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      p[3] = static_cast<std::uint8_t>(alpha * inside / 16);
    }
  }
  return img;
}

std::vector<std::uint8_t> EncodePNG(const Image& image) {
  std::vector<std::uint8_t> out;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) return out;
  out.resize(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    out.clear();
    return out;
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> ARGBPixmap(const Image& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

const char* IconName(Icon icon) {
  switch (icon) {
    case Icon::Idle:
      return "idle";
    case Icon::Session:
      return "session";
    case Icon::Muted:
      return "muted";
    case Icon::Alert:
      return "alert";
  }
  return "";
}

std::vector<NamedIcon> DrawIcons() {
  struct Spec {
    Icon icon;
    bool badge;
    std::uint8_t r, g, b, a;
  };
  constexpr Spec specs[] = {{Icon::Idle, false, 46, 224, 195, 255},
                            {Icon::Session, true, 46, 224, 195, 255},
                            {Icon::Muted, false, 154, 160, 156, 255},
                            {Icon::Alert, true, 245, 178, 61, 255}};
  std::vector<NamedIcon> icons;
  for (const Spec& s : specs) {
    Image img = TrayIcon(s.badge, s.r, s.g, s.b, s.a);
    auto png = EncodePNG(img);
    icons.push_back({s.icon, std::move(img), std::move(png)});
  }
  return icons;
}

}  // namespace tovrin::tray
