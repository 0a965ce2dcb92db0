// The "cursor.shape" message: the cursor image as a PNG data URL, named by a hash of the
// PNG so that the browser can keep images it has seen.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "desktop/desktop.h"

namespace tovrin::session {

// The largest PNG sent, in bytes.
inline constexpr std::size_t kMaxCursorPng = 196608;

// The message for a cursor; nothing when it is not 1 to 128 pixels on each side, has too
// few pixels, or its PNG cannot be made or is too large.
std::optional<nlohmann::json> cursorPayload(const desktop::Cursor& cursor);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// Lower-case base 36 without leading zeros ("0" for zero).
std::string base36(std::uint64_t value);

}  // namespace tovrin::session
