// The status icon's pictures: an arch, with a square badge inside it for the states
// that need a look, drawn once at start and handed over as PNG and as ARGB pixmaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::tray {

inline constexpr int kIconSize = 44;

// Straight (not premultiplied) alpha, rows top to bottom, bytes red, green, blue, alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The distance of a point in the 18 x 18 design space from the arch's centre line.
double ArchDistance(double u, double v);
Image TrayIcon(bool badge, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
               std::uint8_t alpha);
std::vector<std::uint8_t> EncodePNG(const Image& image);
// What StatusNotifierItem hosts read: 32-bit ARGB words in network byte order.
std::vector<std::uint8_t> ARGBPixmap(const Image& image);

// The pictures: reachable, in use, not reachable, and needs a look.
enum class Icon { Idle, Session, Muted, Alert };
// The picture's name, as its file is named: "idle", "session", "muted" or "alert".
const char* IconName(Icon icon);

struct NamedIcon {
  Icon icon;
  Image image;
  std::vector<std::uint8_t> png;
};
// Every picture, in the order of Icon.
std::vector<NamedIcon> DrawIcons();

}  // namespace tovrin::tray
