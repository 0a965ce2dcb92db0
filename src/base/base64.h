// Standard base64 (RFC 4648), with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tovrin::base {

std::string Base64(std::span<const std::uint8_t> bytes);

}  // namespace tovrin::base
