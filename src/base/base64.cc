#include "base/base64.h"

#include <array>

namespace tovrin::base {

namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's value, or -1 outside the alphabet: one lookup per character, since file
// chunks of tens of kilobytes go through here.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int v = 0; v < 64; ++v) values[static_cast<unsigned char>(kDigits[v])] = v;
  return values;
}();

}  // namespace

std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, p += 4) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    p[0] = kDigits[group >> 18];
    p[1] = kDigits[(group >> 12) & 63];
    p[2] = kDigits[(group >> 6) & 63];
    p[3] = kDigits[group & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    p[0] = kDigits[group >> 18];
    p[1] = kDigits[(group >> 12) & 63];
    if (left == 2) p[2] = kDigits[(group >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  int pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - static_cast<std::size_t>(pad), '\0');
  char* p = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const int padHere = i + 4 == text.size() ? pad : 0;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - padHere ? 0 : kValues[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    *p++ = static_cast<char>(group >> 16);
    if (padHere < 2) *p++ = static_cast<char>(group >> 8 & 0xff);
    if (padHere < 1) *p++ = static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace tovrin::base
