// Cursor images go to the browser as PNG data URLs: decoded again here with libpng, they
// must give back the cursor's straight-alpha pixels, and their id must name the PNG.
#include "session/cursor_shape.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string_view>

namespace tovrin::session {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "data:image/png;base64,";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Strict decoding: only the standard alphabet, the length a multiple of four, padding
// only at the end.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  static const std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        pad++;
        group <<= 6;
        continue;
      }
      std::size_t v = kDigits.find(c);
      if (v == std::string_view::npos || pad > 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

// The PNG read back as 0xAARRGGBB words.
std::optional<Decoded> decodePng(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  Decoded d{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    d.argb.push_back(std::uint32_t{rgba[i + 3]} << 24 | std::uint32_t{rgba[i]} << 16 |
                     std::uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
  }
  return d;
}

// A cursor with every kind of pixel: opaque, clear (with colour left in it), and partly
// transparent, whose colour must not come back premultiplied.
desktop::Cursor sample(int width, int height) {
  desktop::Cursor c;
  c.Serial = 7;
  c.Width = width;
  c.Height = height;
  c.HotX = 5;
  c.HotY = 9;
  for (int i = 0; i < width * height; i++) {
    switch (i % 4) {
      case 0:
        c.Pixels.push_back(0xff000000u | static_cast<std::uint32_t>(i) * 2654435761u >> 8);
        break;
      case 1:
        c.Pixels.push_back(0x00000000u);
        break;
      case 2:
        c.Pixels.push_back(0x80ff8040u);
        break;
      default:
        c.Pixels.push_back(0x01fefdfcu + static_cast<std::uint32_t>(i % 200) * 0x01000000u);
    }
  }
  return c;
}

std::vector<std::uint8_t> pngOf(const json& payload) {
  std::string image = payload.at("image");
  EXPECT_TRUE(image.starts_with(kPrefix)) << image.substr(0, 40);
  auto png = unbase64(std::string_view(image).substr(kPrefix.size()));
  EXPECT_TRUE(png) << "not standard base64";
  return png.value_or(std::vector<std::uint8_t>{});
}

TEST(CursorShapeTest, SizeLimits) {
  struct Case {
    int width, height;
    std::size_t pixels;
    bool sent;
  } cases[] = {
      {32, 32, 1024, true},   {1, 1, 1, true},        {128, 128, 16384, true},
      {129, 16, 2064, false}, {16, 129, 2064, false}, {0, 16, 0, false},
      {16, 0, 0, false},      {-1, 16, 16, false},    {32, 32, 1023, false},  // too few pixels
      {2, 2, 9, true},  // extra pixels are left out
  };
  for (const Case& c : cases) {
    desktop::Cursor cursor;
    cursor.Width = c.width;
    cursor.Height = c.height;
    cursor.Pixels.assign(c.pixels, 0xff336699u);
    EXPECT_EQ(cursorPayload(cursor).has_value(), c.sent) << c.width << "x" << c.height;
  }
}

TEST(CursorShapeTest, MessageCarriesTheImageAndHotSpot) {
  desktop::Cursor cursor = sample(32, 32);
  auto payload = cursorPayload(cursor);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("type"), "cursor.shape");
  EXPECT_EQ(payload->at("scale"), 1);
  EXPECT_EQ(payload->at("width"), 32);
  EXPECT_EQ(payload->at("height"), 32);
  EXPECT_EQ(payload->at("hotX"), 5);
  EXPECT_EQ(payload->at("hotY"), 9);
  EXPECT_EQ(payload->size(), 8u);

  std::vector<std::uint8_t> png = pngOf(*payload);
  ASSERT_FALSE(png.empty());
  EXPECT_LE(png.size(), kMaxCursorPng);
  auto decoded = decodePng(png);
  ASSERT_TRUE(decoded) << "not a PNG";
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 32);
  ASSERT_EQ(decoded->argb.size(), cursor.Pixels.size());
  for (std::size_t i = 0; i < cursor.Pixels.size(); i++) {
    ASSERT_EQ(decoded->argb[i], cursor.Pixels[i]) << "pixel " << i;
  }

  EXPECT_EQ(payload->at("id"), base36(fnv1a64(png)));
}

TEST(CursorShapeTest, IdFollowsThePixels) {
  desktop::Cursor a = sample(24, 20);
  desktop::Cursor b = a;
  b.Serial = 99;
  b.HotX = 0;  // the hot spot travels beside the image, not in it
  desktop::Cursor c = a;
  c.Pixels[17] ^= 1;
  auto pa = cursorPayload(a), pb = cursorPayload(b), pc = cursorPayload(c);
  ASSERT_TRUE(pa && pb && pc);
  EXPECT_EQ(pa->at("id"), pb->at("id"));
  EXPECT_EQ(pa->at("image"), pb->at("image"));
  EXPECT_NE(pa->at("id"), pc->at("id"));
  std::string id = pa->at("id");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(id.front(), '0');
}

TEST(CursorShapeTest, HashAndBase36) {
  struct Case {
    std::string_view bytes;
    std::uint64_t hash;
    const char* id;
  } cases[] = {
      {"", 0xcbf29ce484222325ull, "33niihzj4ux45"},
      {"a", 0xaf63dc4c8601ec8cull, "2o0ongoiv4rrg"},
      {"foobar", 0x85944171f73967e8ull, "214ng2xt5fmco"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fnv1a64(bytesOf(c.bytes)), c.hash) << c.bytes;
    EXPECT_EQ(base36(c.hash), c.id) << c.bytes;
  }
  EXPECT_EQ(base36(0), "0");
  EXPECT_EQ(base36(35), "z");
  EXPECT_EQ(base36(36), "10");
  EXPECT_EQ(base36(~std::uint64_t{0}), "3w5e11264sgsf");
}

}  // namespace
}  // namespace tovrin::session
