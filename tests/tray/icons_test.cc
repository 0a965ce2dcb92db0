#include "tray/icons.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

namespace tovrin::tray {
namespace {

// Finishes reading a PNG begun from memory or a file, as straight RGBA rows.
Image finish(png_image& png, bool begun) {
  Image out;
  if (!begun) return out;
  png.format = PNG_FORMAT_RGBA;
  out.width = png.width;
  out.height = png.height;
  out.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) out.rgba.clear();
  return out;
}

Image decode(const void* data, std::size_t size) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  return finish(png, png_image_begin_read_from_memory(&png, data, size));
}

Image decodeFile(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  return finish(png, png_image_begin_read_from_file(&png, path.c_str()));
}

const std::uint8_t* at(const Image& img, int x, int y) {
  return &img.rgba[(y * img.width + x) * 4];
}

// The program's PNGs, decoded, equal the references made from the geometry elsewhere.
TEST(TrayIconsTest, MatchTheReferencesPixelForPixel) {
  const auto icons = DrawIcons();
  ASSERT_EQ(icons.size(), 4u);
  for (const auto& icon : icons) {
    SCOPED_TRACE(IconName(icon.icon));
    Image ours = decode(icon.png.data(), icon.png.size());
    Image reference =
        decodeFile(std::string(TOVRIN_TRAY_REFERENCES) + "/" + IconName(icon.icon) + ".png");
    ASSERT_EQ(reference.width, 44);
    ASSERT_EQ(reference.height, 44);
    ASSERT_EQ(ours.width, 44);
    ASSERT_EQ(ours.height, 44);
    int differing = 0;
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        if (std::memcmp(at(ours, x, y), at(reference, x, y), 4) != 0) {
          if (++differing <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " differs";
        }
      }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(ours.rgba, icon.image.rgba);
  }
}

TEST(TrayIconsTest, TheIdleArchLeavesItsMiddleClearAndItsTopOpaque) {
  Image idle = TrayIcon(false, 46, 224, 195, 255);
  EXPECT_EQ(at(idle, 0, 0)[3], 0);
  EXPECT_EQ(at(idle, 22, 22)[3], 0);
  const std::uint8_t top[4] = {46, 224, 195, 255};
  EXPECT_EQ(std::memcmp(at(idle, 22, 9), top, 4), 0);
  int minX = 44, maxX = -1, minY = 44, maxY = -1;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      if (at(idle, x, y)[3] == 0) continue;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  EXPECT_NEAR(minY, 6, 1);
  EXPECT_NEAR(maxY, 39, 1);
  EXPECT_NEAR(minX, 5, 1);
  EXPECT_NEAR(maxX, 38, 1);
  // The badge fills the middle of the "session" picture.
  EXPECT_EQ(at(TrayIcon(true, 46, 224, 195, 255), 22, 24)[3], 255);
}

TEST(TrayIconsTest, PixmapsAreARGBInNetworkOrder) {
  Image img{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(ARGBPixmap(img), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

}  // namespace
}  // namespace tovrin::tray
