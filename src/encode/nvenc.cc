// The NVIDIA GPU encoder behind the Encoder interface: checks its inputs against what the
// probe found, serialises its calls, copies the wrapper's output and makes the stream's
// sequence parameter sets announce the profile the browser negotiated.
#include "encode/nvenc.h"

#include <algorithm>

#include "base/mutex.h"
#include "encode/nvenc_wrapper.h"

namespace tovrin::encode {
namespace {

using base::Errorf;

bool validLevel(int level) {
  return level == 0 || (level >= 9 && level <= 13) || (level >= 20 && level <= 22) ||
         (level >= 30 && level <= 32) || (level >= 40 && level <= 42) ||
         (level >= 50 && level <= 52) || (level >= 60 && level <= 62);
}

class nvenc : public Encoder {
 public:
  nvenc(nvenc_encoder* handle, const Config& config)
      : handle_(handle),
        config_(config),
        name_("NVENC H.264 " + std::string(ProfileName(config.Profile))) {}
  ~nvenc() override { Close(); }

  void Close() override {
    base::MutexLock lock(mu_);
    nvenc_close(handle_);
    handle_ = nullptr;
  }

  base::Result<EncodedFrame> Encode(const Frame& frame, bool keyFrame) override {
    if (frame.Width != config_.Width || frame.Height != config_.Height) {
      return Errorf("nvenc: frame is {}x{}, encoder is {}x{}", frame.Width, frame.Height,
                    config_.Width, config_.Height);
    }
    if (!frame.Valid()) {
      return Errorf("nvenc: frame buffer too small for {}x{} stride {}", frame.Width, frame.Height,
                    frame.Stride);
    }
    base::MutexLock lock(mu_);
    if (handle_ == nullptr) return base::Error("encode: encoder closed");
    nvenc_output out{};
    char err[NVENC_ERROR_SIZE];
    if (!nvenc_encode(handle_, frame.Pix.data(), frame.Stride, keyFrame ? 1 : 0, &out, err)) {
      return Errorf("nvenc: {}", err);
    }
    EncodedFrame result{std::vector<std::uint8_t>(out.data, out.data + out.len), false};
    nvenc_release_output(handle_);
    result.Key = PatchSPS(result.Data, config_.Profile);
    return result;
  }

  std::string Name() const override { return name_; }
  bool Hardware() const override { return true; }

  base::Status SetRates(int bitrate, int framerate) override {
    if (bitrate <= 0 || framerate <= 0) {
      return Errorf("nvenc: bitrate {} and framerate {} must be positive", bitrate, framerate);
    }
    base::MutexLock lock(mu_);
    if (handle_ == nullptr) return base::Error("encode: encoder closed");
    char err[NVENC_ERROR_SIZE];
    if (!nvenc_set_rates(handle_, bitrate, framerate, err)) return Errorf("nvenc: {}", err);
    return {};
  }

 private:
  base::Mutex mu_;
  nvenc_encoder* handle_;
  const Config config_;
  const std::string name_;
};

}  // namespace

bool PatchSPS(std::span<std::uint8_t> au, Profile profile) {
  int constraints = profile == ConstrainedBaseline ? 0xE0 : profile == High ? 0x0C : -1;
  const std::size_t n = au.size();
  for (std::size_t i = 0; i + 5 < n;) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) {
      ++i;
      continue;
    }
    int type = au[i + 3] & 0x1f;
    if (type == 1 || type == 5) return type == 5;
    // After the start code: NAL header, profile_idc, then the constraint flags.
    if (type == 7 && constraints >= 0) au[i + 5] = static_cast<std::uint8_t>(constraints);
    i += 3;
  }
  return false;
}

base::Result<std::unique_ptr<Encoder>> OpenNVENC(const Capabilities& gpu, const Config& c) {
  if (!gpu.Available) return Errorf("nvenc unavailable: {}", gpu.Reason);
  if (c.Width % 2 != 0 || c.Height % 2 != 0 || c.Width < 16 || c.Height < 16) {
    return Errorf("nvenc: size {}x{} must be even and at least 16x16", c.Width, c.Height);
  }
  if (c.Width > gpu.MaxWidth || c.Height > gpu.MaxHeight) {
    return Errorf("nvenc: size {}x{} exceeds the GPU maximum {}x{}", c.Width, c.Height,
                  gpu.MaxWidth, gpu.MaxHeight);
  }
  if (c.Profile != ConstrainedBaseline && c.Profile != High && c.Profile != High444) {
    return Errorf("nvenc: unknown profile {}", static_cast<int>(c.Profile));
  }
  if (c.Profile == High444 && !gpu.FullChroma) {
    return base::Error("nvenc: this GPU cannot encode H.264 4:4:4");
  }
  if (!validLevel(c.Level)) return Errorf("nvenc: invalid H.264 level_idc {}", c.Level);
  if (c.Level > gpu.MaxLevel) {
    return Errorf("nvenc: level {} exceeds the GPU maximum {}", c.Level, gpu.MaxLevel);
  }
  if (c.Bitrate <= 0 || c.Framerate <= 0) {
    return Errorf("nvenc: bitrate {} and framerate {} must be positive", c.Bitrate, c.Framerate);
  }
  nvenc_config config{c.Width, c.Height,  static_cast<std::int32_t>(c.Profile),
                      c.Level, c.Bitrate, c.Framerate};
  char err[NVENC_ERROR_SIZE];
  nvenc_encoder* handle = nvenc_open(&config, err);
  if (handle == nullptr) return Errorf("nvenc: {}", err);
  return std::unique_ptr<Encoder>(std::make_unique<nvenc>(handle, c));
}

const Capabilities& GPUProbe() {
  static const Capabilities probe = [] {
    nvenc_probe_result r{};
    nvenc_probe(&r);
    return Capabilities{.Available = r.available != 0,
                        .FullChroma = r.full_chroma != 0,
                        .MaxWidth = r.max_width,
                        .MaxHeight = r.max_height,
                        .MaxLevel = r.max_level,
                        .Reason = r.available ? "" : r.reason};
  }();
  return probe;
}

base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config& config) {
  return OpenNVENC(GPUProbe(), config);
}

}  // namespace tovrin::encode
