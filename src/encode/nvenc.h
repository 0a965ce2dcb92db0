// The GPU encoder's pieces that do not need a GPU to be checked.
#pragma once

#include <cstdint>
#include <span>

#include "encode/encode.h"

namespace tovrin::encode {

// Makes every sequence parameter set before the first coded slice announce the negotiated
// profile's constraint flags (High 4:4:4 is left alone). Returns whether that first slice
// is an IDR slice.
bool PatchSPS(std::span<std::uint8_t> accessUnit, Profile profile);

// NewNVENC for a GPU that the probe described as gpu.
base::Result<std::unique_ptr<Encoder>> OpenNVENC(const Capabilities& gpu, const Config& config);

}  // namespace tovrin::encode
