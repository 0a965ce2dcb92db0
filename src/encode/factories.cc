#include "encode/factories.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/log.h"

namespace tovrin::encode {
namespace {

using base::Errorf;
using base::Result;

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

class nvencFactory : public EncoderFactory {
 public:
  nvencFactory(Capabilities gpu, GPUOpener open) : gpu_(std::move(gpu)), open_(std::move(open)) {}

  std::vector<Codec> Codecs() const override {
    std::string level = fmt::format("{:02x}", std::clamp(gpu_.MaxLevel, 31, 52));
    auto h264 = [](std::string profileLevelID) {
      return Codec{"H264",
                   {{"packetization-mode", "1"},
                    {"level-asymmetry-allowed", "1"},
                    {"profile-level-id", std::move(profileLevelID)}}};
    };
    std::vector<Codec> codecs;
    // 4:4:4 always announces level 3.1; the encoder picks its own level for it.
    if (gpu_.FullChroma) codecs.push_back(h264("f4001f"));
    codecs.push_back(h264("640c" + level));
    codecs.push_back(h264("42e0" + level));
    return codecs;
  }

  Result<std::unique_ptr<Encoder>> New(const Codec& codec, int width, int height, int bitrate,
                                       int framerate) const override {
    std::string name = upper(codec.Name);
    if (name != "H264") return Errorf("NVENC cannot encode {}", codec.Name);
    return open_(H264Config(codec, width, height, bitrate, framerate));
  }

  int SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "NVIDIA NVENC"; }

 private:
  Capabilities gpu_;
  GPUOpener open_;
};

class softwareFactory : public EncoderFactory {
 public:
  std::vector<Codec> Codecs() const override {
    return {Codec{"VP9", {{"profile-id", "0"}}}, Codec{"VP8", {}}};
  }

  Result<std::unique_ptr<Encoder>> New(const Codec& codec, int width, int height, int bitrate,
                                       int framerate) const override {
    std::string name = upper(codec.Name);
    return NewVPX(name, Config{.Width = width,
                               .Height = height,
                               .Profile = ConstrainedBaseline,
                               .Level = 0,
                               .Bitrate = bitrate,
                               .Framerate = framerate});
  }

  int SoftwareMaxPixels() const override { return 9216000; }
  std::string Version() const override { return "libvpx"; }
};

class noEncoder : public EncoderFactory {
 public:
  std::vector<Codec> Codecs() const override { return {}; }
  Result<std::unique_ptr<Encoder>> New(const Codec&, int, int, int, int) const override {
    return base::Error("no video encoder");
  }
  int SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "none"; }
};

}  // namespace

Config H264Config(const Codec& codec, int width, int height, int bitrate, int framerate) {
  std::string id = codec.ProfileLevelID();
  std::string_view prefix = std::string_view(id).substr(0, id.size() >= 2 ? 2 : 0);
  Profile profile = ConstrainedBaseline;
  if (prefix == "f4") {
    profile = High444;
  } else if (prefix == "64" || prefix == "4d") {
    profile = High;
  }
  int level = 31;
  if (profile == High444) {
    level = 0;
  } else if (id.size() == 6) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(id.data() + 4, id.data() + 6, value, 16);
    if (ec == std::errc() && end == id.data() + 6 && value <= 0xff) level = static_cast<int>(value);
  }
  return Config{.Width = width,
                .Height = height,
                .Profile = profile,
                .Level = level,
                .Bitrate = bitrate,
                .Framerate = framerate};
}

std::shared_ptr<const EncoderFactory> NewNVENCFactory(Capabilities gpu, GPUOpener open) {
  return std::make_shared<nvencFactory>(std::move(gpu), std::move(open));
}

std::shared_ptr<const EncoderFactory> NewSoftwareFactory() {
  return std::make_shared<softwareFactory>();
}

std::shared_ptr<const EncoderFactory> NewNoEncoder() { return std::make_shared<noEncoder>(); }

std::shared_ptr<const EncoderFactory> ChooseEncoderFactory(
    Capabilities gpu, const char* video, const std::function<Capabilities()>& softwareProbe,
    GPUOpener openGPU) {
  if (video != nullptr && std::string_view(video) == "software") {
    gpu = Capabilities{.Reason = "TOVRIN_VIDEO=software"};
  }
  if (gpu.Available) return NewNVENCFactory(std::move(gpu), std::move(openGPU));
  Capabilities software = softwareProbe();
  base::Logf("no NVIDIA encoder ({}); software video {}", gpu.Reason,
             software.Available ? std::string("available") : "unavailable: " + software.Reason);
  return software.Available ? NewSoftwareFactory() : NewNoEncoder();
}

std::shared_ptr<const EncoderFactory> NewEncoderFactory() {
  return ChooseEncoderFactory(GPUProbe(), std::getenv("TOVRIN_VIDEO"), SoftwareProbe, NewNVENC);
}

}  // namespace tovrin::encode
