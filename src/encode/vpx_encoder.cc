// The libvpx encoder behind the Encoder interface: checks its inputs, serialises its
// calls and copies the wrapper's output.

#include "base/log.h"
#include "base/mutex.h"
#include "encode/encode.h"
#include "encode/vp9_header.h"
#include "encode/vpx_wrapper.h"

namespace tovrin::encode {
namespace {

using base::Errorf;

class vpxEncoder : public Encoder {
 public:
  vpxEncoder(vpxw_encoder* handle, int width, int height, std::string_view codec)
      : handle_(handle),
        width_(width),
        height_(height),
        name_("libvpx " + std::string(codec)),
        vp9_(codec == "VP9") {}
  ~vpxEncoder() override { Close(); }

  void Close() override {
    base::MutexLock lock(mu_);
    vpxw_close(handle_);
    handle_ = nullptr;
  }

  base::Result<EncodedFrame> Encode(const Frame& frame, bool keyFrame) override {
    if (frame.Width != width_ || frame.Height != height_) {
      return Errorf("vpx: frame is {}x{}, encoder is {}x{}", frame.Width, frame.Height, width_,
                    height_);
    }
    if (!frame.Valid()) {
      return Errorf("vpx: frame buffer too small for {}x{} stride {}", frame.Width, frame.Height,
                    frame.Stride);
    }
    base::MutexLock lock(mu_);
    if (handle_ == nullptr) return base::Error("encode: encoder closed");
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    std::int32_t key = 0;
    char err[VPXW_ERROR_SIZE];
    if (!vpxw_encode(handle_, frame.Pix.data(), frame.Stride, keyFrame ? 1 : 0, &data, &len, &key,
                     err)) {
      return Errorf("vpx: {}", err);
    }
    EncodedFrame out{std::vector<std::uint8_t>(data, data + len), key != 0};
    // A frame that made no output leaves the decoder's last picture as it was.
    if (vp9_ && !out.Data.empty()) again_ = vp9ShowAgain(out.Data);
    return out;
  }

  std::optional<EncodedFrame> Repeat() override {
    base::MutexLock lock(mu_);
    if (handle_ == nullptr || again_.empty()) return std::nullopt;
    return EncodedFrame{again_, false};
  }

  std::string Name() const override { return name_; }

  base::Status SetRates(int bitrate, int framerate) override {
    if (bitrate <= 0 || framerate <= 0) {
      return Errorf("vpx: bitrate {} and framerate {} must be positive", bitrate, framerate);
    }
    base::MutexLock lock(mu_);
    if (handle_ == nullptr) return base::Error("encode: encoder closed");
    char err[VPXW_ERROR_SIZE];
    if (!vpxw_set_rates(handle_, bitrate, framerate, err)) return Errorf("vpx: {}", err);
    return {};
  }

 private:
  base::Mutex mu_;
  vpxw_encoder* handle_ TOVRIN_GUARDED_BY(mu_);
  const int width_;
  const int height_;
  const std::string name_;
  const bool vp9_;
  std::vector<std::uint8_t> again_;  // shows the last picture again; empty when none can
};

}  // namespace

const Capabilities& SoftwareProbe() {
  static const Capabilities probe = [] {
    vpxw_probe_result result{};
    vpxw_probe(&result);
    return Capabilities{.Available = result.available != 0,
                        .Reason = result.available ? "" : result.reason};
  }();
  return probe;
}

base::Result<std::unique_ptr<Encoder>> NewVPX(std::string_view codecName, const Config& config) {
  const Capabilities& probe = SoftwareProbe();
  if (!probe.Available) return Errorf("libvpx unavailable: {}", probe.Reason);
  if (codecName != "VP8" && codecName != "VP9") {
    return Errorf("vpx: unknown codec {}", base::Quoted(codecName));
  }
  int w = config.Width, h = config.Height;
  if (w % 2 != 0 || h % 2 != 0 || w < 16 || h < 16) {
    return Errorf("vpx: size {}x{} must be even and at least 16x16", w, h);
  }
  if (w > 16383 || h > 16383) return Errorf("vpx: size {}x{} is too large", w, h);
  if (config.Bitrate <= 0 || config.Framerate <= 0) {
    return Errorf("vpx: bitrate {} and framerate {} must be positive", config.Bitrate,
                  config.Framerate);
  }
  char err[VPXW_ERROR_SIZE];
  vpxw_encoder* handle =
      vpxw_open(codecName == "VP9" ? 1 : 0, w, h, config.Bitrate, config.Framerate, err);
  if (handle == nullptr) return Errorf("vpx: {}", err);
  return std::unique_ptr<Encoder>(std::make_unique<vpxEncoder>(handle, w, h, codecName));
}

}  // namespace tovrin::encode
