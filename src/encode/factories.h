// The three encoder factories and the choice between them, with the probes and the GPU
// encoder's constructor passed in so that the choice can be made for any computer.
#pragma once

#include <functional>
#include <memory>

#include "encode/encode.h"

namespace tovrin::encode {

using GPUOpener = std::function<base::Result<std::unique_ptr<Encoder>>(const Config&)>;

// H.264 on the GPU that the probe described; encoders come from open.
std::shared_ptr<const EncoderFactory> NewNVENCFactory(Capabilities gpu, GPUOpener open);
// VP9 and VP8 through libvpx.
std::shared_ptr<const EncoderFactory> NewSoftwareFactory();
// A computer that can encode nothing.
std::shared_ptr<const EncoderFactory> NewNoEncoder();

// Picks the factory from the GPU probe's result and the value of TOVRIN_VIDEO (null
// when unset); the libvpx probe runs only when the GPU is not taken.
std::shared_ptr<const EncoderFactory> ChooseEncoderFactory(
    Capabilities gpu, const char* video, const std::function<Capabilities()>& softwareProbe,
    GPUOpener openGPU);

// The profile and level that a negotiated H.264 codec asks the GPU encoder for.
Config H264Config(const Codec& codec, int width, int height, int bitrate, int framerate);

}  // namespace tovrin::encode
