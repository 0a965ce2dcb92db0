// Standard base64 (RFC 4648), with "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin::base {

std::string Base64(std::span<const std::uint8_t> bytes);

// The bytes of standard base64 text with its padding; nothing when the length is not a
// multiple of four, a character is outside the alphabet, or "=" is anywhere but the end.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tovrin::base
