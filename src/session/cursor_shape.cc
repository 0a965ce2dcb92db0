#include "session/cursor_shape.h"

#include <png.h>

#include <vector>

#include "base/base64.h"

namespace tovrin::session {

namespace {

constexpr int kMaxCursorSide = 128;

// A straight-alpha RGBA PNG of a cursor whose size was checked.
std::optional<std::vector<std::uint8_t>> cursorPng(const desktop::Cursor& cursor) {
  const std::size_t count = static_cast<std::size_t>(cursor.Width) * cursor.Height;
  std::vector<std::uint8_t> rgba(count * 4);
  for (std::size_t i = 0; i < count; i++) {
    std::uint32_t p = cursor.Pixels[i];
    rgba[i * 4] = static_cast<std::uint8_t>(p >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(cursor.Width);
  image.height = static_cast<png_uint_32>(cursor.Height);
  image.format = PNG_FORMAT_RGBA;  // 8 bits per channel, straight alpha
  // Room for the worst case, so that one pass encodes.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png.resize(size);
  return png;
}

}  // namespace

std::optional<nlohmann::json> cursorPayload(const desktop::Cursor& cursor) {
  if (cursor.Width < 1 || cursor.Width > kMaxCursorSide || cursor.Height < 1 ||
      cursor.Height > kMaxCursorSide ||
      cursor.Pixels.size() < static_cast<std::size_t>(cursor.Width) * cursor.Height) {
    return std::nullopt;
  }
  auto png = cursorPng(cursor);
  if (!png || png->size() > kMaxCursorPng) return std::nullopt;
  return nlohmann::json{
      {"type", "cursor.shape"},
      {"id", base36(fnv1a64(*png))},
      {"image", "data:image/png;base64," + base::Base64(*png)},
      {"scale", 1},
      {"width", cursor.Width},
      {"height", cursor.Height},
      {"hotX", cursor.HotX},
      {"hotY", cursor.HotY},
  };
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string base36(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return digits;
}

}  // namespace tovrin::session
