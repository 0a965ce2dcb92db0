// The NVIDIA GPU encoder is not part of this build yet: its probe reports the GPU as
// unavailable, so the factory never chooses it and the constructor refuses.
#include "encode/encode.h"

namespace tovrin::encode {

const Capabilities& GPUProbe() {
  static const Capabilities probe{.Reason = "NVENC support not built in"};
  return probe;
}

base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config&) {
  return base::Errorf("nvenc unavailable: {}", GPUProbe().Reason);
}

}  // namespace tovrin::encode
