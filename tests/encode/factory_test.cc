#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "encode/encode.h"
#include "encode/factories.h"

namespace tovrin::encode {
namespace {

using testing::HasSubstr;

TEST(Codec, ProfileLevelIDAndFullChroma) {
  struct Case {
    Codec codec;
    std::string id;
    bool fullChroma;
  } cases[] = {
      {{"H264", {{"profile-level-id", "F4001F"}}}, "f4001f", true},
      {{"h264", {{"profile-level-id", "f4001f"}}}, "f4001f", true},
      {{"H264", {{"profile-level-id", "640C2A"}}}, "640c2a", false},
      {{"VP9", {{"profile-level-id", "f4001f"}}}, "f4001f", false},
      {{"H264", {{"profile-id", "0"}}}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.codec.ProfileLevelID(), c.id) << c.codec.Name;
    EXPECT_EQ(c.codec.FullChroma(), c.fullChroma) << c.codec.Name << " " << c.id;
  }
}

TEST(Profile, Names) {
  EXPECT_EQ(ProfileName(ConstrainedBaseline), "Constrained Baseline");
  EXPECT_EQ(ProfileName(High), "High");
  EXPECT_EQ(ProfileName(High444), "High 4:4:4");
  EXPECT_EQ(ProfileName(static_cast<Profile>(7)), "unknown profile");
}

TEST(EncoderFactory, SoftwareOffersVP9ThenVP8) {
  auto f = NewSoftwareFactory();
  EXPECT_EQ(f->Codecs(), (std::vector<Codec>{{"VP9", {{"profile-id", "0"}}}, {"VP8", {}}}));
  EXPECT_EQ(f->SoftwareMaxPixels(), 9216000);
  EXPECT_EQ(f->Version(), "libvpx");
}

TEST(EncoderFactory, NoEncoderOffersNothing) {
  auto f = NewNoEncoder();
  EXPECT_TRUE(f->Codecs().empty());
  auto enc = f->New({"VP8", {}}, 640, 480, 1000000, 30);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "no video encoder");
  EXPECT_EQ(f->SoftwareMaxPixels(), 0);
  EXPECT_EQ(f->Version(), "none");
}

Capabilities gpuAt(int maxLevel, bool fullChroma = false) {
  return {.Available = true,
          .FullChroma = fullChroma,
          .MaxWidth = 4096,
          .MaxHeight = 4096,
          .MaxLevel = maxLevel,
          .Reason = ""};
}

std::vector<std::string> offeredIDs(const Capabilities& gpu) {
  std::vector<std::string> ids;
  for (const Codec& c : NewNVENCFactory(gpu, NewNVENC)->Codecs()) {
    EXPECT_EQ(c.Name, "H264");
    EXPECT_EQ(c.Parameters.at("packetization-mode"), "1");
    EXPECT_EQ(c.Parameters.at("level-asymmetry-allowed"), "1");
    ids.push_back(c.ProfileLevelID());
  }
  return ids;
}

TEST(EncoderFactory, GPUOffersProfilesAtItsLevel) {
  using V = std::vector<std::string>;
  EXPECT_EQ(offeredIDs(gpuAt(51)), (V{"640c33", "42e033"}));
  EXPECT_EQ(offeredIDs(gpuAt(62)), (V{"640c34", "42e034"}));
  EXPECT_EQ(offeredIDs(gpuAt(30)), (V{"640c1f", "42e01f"}));
  EXPECT_EQ(offeredIDs(gpuAt(52, true)), (V{"f4001f", "640c34", "42e034"}));
  auto f = NewNVENCFactory(gpuAt(52), NewNVENC);
  EXPECT_EQ(f->SoftwareMaxPixels(), 0);
  EXPECT_EQ(f->Version(), "NVIDIA NVENC");
}

TEST(EncoderFactory, GPUProfileAndLevelFollowTheNegotiatedCodec) {
  struct Case {
    std::map<std::string, std::string> params;
    Profile profile;
    int level;
  } cases[] = {
      {{{"profile-level-id", "42e01f"}}, ConstrainedBaseline, 31},
      {{{"profile-level-id", "640C2A"}}, High, 42},
      {{{"profile-level-id", "4d0032"}}, High, 50},
      {{{"profile-level-id", "64001"}}, High, 31},
      {{{"profile-level-id", "f4001f"}}, High444, 0},
      {{{"profile-level-id", "6400zz"}}, High, 31},
      {{{"profile-level-id", "4"}}, ConstrainedBaseline, 31},
      {{}, ConstrainedBaseline, 31},
  };
  for (const Case& c : cases) {
    Config seen;
    auto f = NewNVENCFactory(gpuAt(52), [&](const Config& config) {
      seen = config;
      return base::Result<std::unique_ptr<Encoder>>(base::Error("recorded"));
    });
    auto enc = f->New({"h264", c.params}, 1280, 720, 3000000, 60);
    ASSERT_FALSE(enc.ok());
    ASSERT_EQ(enc.error().Message(), "recorded");
    std::string id = c.params.empty() ? "none" : c.params.begin()->second;
    EXPECT_EQ(seen.Profile, c.profile) << id;
    EXPECT_EQ(seen.Level, c.level) << id;
    EXPECT_EQ(seen.Width, 1280);
    EXPECT_EQ(seen.Height, 720);
    EXPECT_EQ(seen.Bitrate, 3000000);
    EXPECT_EQ(seen.Framerate, 60);
  }
}

TEST(EncoderFactory, GPURefusesOtherCodecs) {
  bool opened = false;
  auto f = NewNVENCFactory(gpuAt(52), [&](const Config&) {
    opened = true;
    return base::Result<std::unique_ptr<Encoder>>(base::Error("opened"));
  });
  auto enc = f->New({"VP8", {}}, 640, 480, 1000000, 30);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "NVENC cannot encode VP8");
  EXPECT_FALSE(opened);
}

// Collects what the process log receives while it lives.
class LogCapture {
 public:
  LogCapture() : path_(testing::TempDir() + "encode_factory_log") {
    base::SetLogFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  }
  ~LogCapture() { std::remove(path_.c_str()); }
  std::string Text() {
    base::SetLogFile(-1);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(EncoderFactory, ChoiceFollowsTheProbesAndTOVRIN_VIDEO) {
  const Capabilities gpu = gpuAt(52);
  const Capabilities noGPU{.Reason = "NVIDIA driver not found: no file"};
  const Capabilities vpx{.Available = true, .Reason = ""};
  const Capabilities noVPX{.Reason = "libvpx not found (libvpx.so.7 to .12)"};
  struct Case {
    Capabilities gpu;
    const char* video;
    Capabilities software;
    std::string version;
    std::string log;  // empty: nothing logged
  } cases[] = {
      {gpu, nullptr, vpx, "NVIDIA NVENC", ""},
      {gpu, "Software", vpx, "NVIDIA NVENC", ""},
      {gpu, "sw", vpx, "NVIDIA NVENC", ""},
      {gpu, "software", vpx, "libvpx",
       "no NVIDIA encoder (TOVRIN_VIDEO=software); software video available"},
      {gpu, "software", noVPX, "none",
       "no NVIDIA encoder (TOVRIN_VIDEO=software); software video unavailable: libvpx not "
       "found (libvpx.so.7 to .12)"},
      {noGPU, nullptr, vpx, "libvpx",
       "no NVIDIA encoder (NVIDIA driver not found: no file); software video available"},
      {noGPU, nullptr, noVPX, "none",
       "no NVIDIA encoder (NVIDIA driver not found: no file); software video unavailable: "
       "libvpx not found (libvpx.so.7 to .12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video ? c.video : "(unset)");
    int softwareProbes = 0;
    LogCapture log;
    auto f = ChooseEncoderFactory(
        c.gpu, c.video,
        [&] {
          softwareProbes++;
          return c.software;
        },
        NewNVENC);
    std::string text = log.Text();
    EXPECT_EQ(f->Version(), c.version);
    if (c.log.empty()) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(softwareProbes, 0);
    } else {
      EXPECT_THAT(text, testing::EndsWith(" " + c.log + "\n"));
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
      EXPECT_EQ(softwareProbes, 1);
    }
  }
}

TEST(EncoderFactory, ProbesAreComputedOnce) {
  EXPECT_EQ(&GPUProbe(), &GPUProbe());
  EXPECT_EQ(&SoftwareProbe(), &SoftwareProbe());
  // This build has no GPU encoder: the agent's factory is libvpx's here.
  EXPECT_FALSE(GPUProbe().Available);
  EXPECT_EQ(NewEncoderFactory()->Version(), SoftwareProbe().Available ? "libvpx" : "none");
}

}  // namespace
}  // namespace tovrin::encode
