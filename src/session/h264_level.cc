// Decoding limits of the H.264 levels (MaxFS and MaxMBPS of the standard's level table).
#include <array>
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "session/quality.h"

namespace tovrin::session {
namespace {

constexpr std::array<H264Level, 17> kLevels{{
    {9, 99, 1485},  // 1b
    {10, 99, 1485},
    {11, 396, 3000},
    {12, 396, 6000},
    {13, 396, 11880},
    {20, 396, 11880},
    {21, 792, 19800},
    {22, 1620, 20250},
    {30, 1620, 40500},
    {31, 3600, 108000},
    {32, 5120, 216000},
    {40, 8192, 245760},
    {41, 8192, 245760},
    {42, 8704, 522240},
    {50, 22080, 589824},
    {51, 36864, 983040},
    {52, 36864, 2073600},
}};

// MaxBR in kbit/s for the Baseline, Main and Extended profiles.
int maxKbps(int levelIDC) {
  switch (levelIDC) {
    case 9:
      return 128;
    case 10:
      return 64;
    case 11:
      return 192;
    case 12:
      return 384;
    case 13:
      return 768;
    case 20:
      return 2000;
    case 21:
    case 22:
      return 4000;
    case 30:
      return 10000;
    case 31:
      return 14000;
    case 32:
    case 40:
      return 20000;
    case 41:
    case 42:
      return 50000;
    case 50:
      return 135000;
    default:
      return 240000;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Macroblock columns, rows and count of a size; false when a side is below 1.
struct Macroblocks {
  std::int64_t columns = 0, rows = 0, count = 0;
};

bool macroblocks(StreamDimensions size, Macroblocks& mb) {
  if (size.Width < 1 || size.Height < 1) return false;
  mb.columns = (std::int64_t{size.Width} + 15) / 16;
  mb.rows = (std::int64_t{size.Height} + 15) / 16;
  mb.count = mb.columns * mb.rows;
  return true;
}

int evenAtLeast2(double side) { return std::max(2, static_cast<int>(std::floor(side)) & ~1); }

}  // namespace

int H264Level::MaximumBitrate(std::string_view profileLevelID) const {
  int factor = base::ToLower(profileLevelID).starts_with("64") ? 1250 : 1000;
  return maxKbps(LevelIDC) * factor;
}

int H264Level::MaximumFramerate(StreamDimensions size) const {
  Macroblocks mb;
  if (!macroblocks(size, mb)) return 0;
  auto side = static_cast<std::int64_t>(std::sqrt(8.0 * MaxFS));
  if (mb.count > MaxFS || mb.columns > side || mb.rows > side) return 0;
  return static_cast<int>(MaxMBPS / mb.count);
}

StreamDimensions H264Level::Fit(StreamDimensions size) const {
  if (MaximumFramerate(size) >= 1) return size;
  double low = 0, high = 1;
  for (int i = 0; i < 40; i++) {
    double mid = (low + high) / 2;
    StreamDimensions candidate{evenAtLeast2(mid * size.Width), evenAtLeast2(mid * size.Height)};
    if (MaximumFramerate(candidate) >= 1) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return {evenAtLeast2(size.Width * low), evenAtLeast2(size.Height * low)};
}

std::optional<H264Level> ParseH264Level(std::string_view profileLevelID) {
  if (profileLevelID.empty()) profileLevelID = "42e01f";
  if (profileLevelID.size() != 6) return std::nullopt;
  int bytes[3];
  for (int i = 0; i < 3; i++) {
    int hi = hexDigit(profileLevelID[2 * i]), lo = hexDigit(profileLevelID[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = hi * 16 + lo;
  }
  int profile = bytes[0], constraints = bytes[1], level = bytes[2];
  // Level 1b of the Baseline, Main and Extended profiles: level 1.1 with constraint_set3.
  if (level == 11 && (profile == 66 || profile == 77 || profile == 88) &&
      (constraints & 0x10) != 0) {
    return kLevels[0];
  }
  for (const auto& row : kLevels) {
    if (row.LevelIDC == level) return row;
  }
  return std::nullopt;
}

}  // namespace tovrin::session
