// The GPU encoder over the stand-in NVIDIA driver, which records what it is asked, fails
// where a case says, and encodes for real with openh264: the configuration the encoder
// sends, the frames it copies in and the stream it hands back, and its answers to a
// driver that misbehaves.
#include "encode/nvenc.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstring>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "encode/nvenc_wrapper.h"
#include "standin/standin.h"

namespace tovrin::encode {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kDriver = STANDIN_DIR "/full";

// The probe of the stand-in GPU, run once for the process as the agent would.
const Capabilities& probe() {
  static const Capabilities& gpu = []() -> const Capabilities& {
    nvenc_set_library_dir(kDriver);
    return GPUProbe();
  }();
  return gpu;
}

fake_nvenc_state& driver() {
  static fake_nvenc_state* state = [] {
    probe();
    void* lib = dlopen(STANDIN_DIR "/full/libnvidia-encode.so.1", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    return static_cast<fake_nvenc_state*>(dlsym(lib, "fake_nvenc_state_record"));
  }();
  return *state;
}

// The stand-in CUDA's current context on this thread: every call pops what it pushed.
void* cudaCurrent() {
  void* lib = dlopen(STANDIN_DIR "/full/libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto* current = reinterpret_cast<void* (*)()>(dlsym(lib, "fake_cuda_current"));
  return current ? current() : reinterpret_cast<void*>(1);
}

int cudaRetained() {
  void* lib = dlopen(STANDIN_DIR "/full/libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto* retained = reinterpret_cast<int (*)()>(dlsym(lib, "fake_cuda_retained"));
  return retained ? retained() : -1;
}

std::vector<std::string> calls() {
  std::vector<std::string> out;
  for (int i = 0; i < std::min(driver().call_count, FAKE_MAX_CALLS); ++i) {
    out.emplace_back(driver().calls[i]);
  }
  return out;
}

// A picture with something in it: a gradient and a moving bar.
Frame picture(int width, int height, int stride, int shift, std::vector<std::uint8_t>& pix) {
  pix.assign(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pix[static_cast<size_t>(y) * stride + 4 * x];
      bool bar = ((x + shift) / 16) % 4 == 0;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = bar ? 255 : 40;
      p[3] = 0;
    }
  }
  return Frame{.Pix = pix, .Width = width, .Height = height, .Stride = stride};
}

// NAL unit types of an access unit, in order.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1f);
  }
  return types;
}

// Decodes a stream with openh264; the size of each picture that came out.
class Decoder {
 public:
  Decoder() {
    WelsCreateDecoder(&dec_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&param);
  }
  ~Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  // Width and height of the decoded picture, or 0x0.
  std::pair<int, int> Decode(const std::vector<std::uint8_t>& au) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info) != 0 ||
        info.iBufferStatus != 1) {
      return {0, 0};
    }
    return {info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight};
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

class NVENCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(probe().Available) << probe().Reason;
    driver();
    void* lib = dlopen(STANDIN_DIR "/full/libnvidia-encode.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto* reset = reinterpret_cast<void (*)()>(dlsym(lib, "fake_nvenc_reset"));
    ASSERT_NE(reset, nullptr);
    reset();
  }
  void TearDown() override {
    // Whatever happened, nothing of the driver's is left open.
    EXPECT_EQ(driver().sessions_open, 0);
    EXPECT_EQ(driver().buffers_open, 0);
    EXPECT_EQ(driver().output_locked, 0);
    EXPECT_EQ(cudaRetained(), 0);
    EXPECT_EQ(driver().calls_without_context, 0) << testing::PrintToString(calls());
    EXPECT_EQ(cudaCurrent(), nullptr);
  }
  void failAt(const char* call, int status, int after = 0) {
    std::snprintf(driver().fail_call, sizeof(driver().fail_call), "%s", call);
    driver().fail_status = status;
    driver().fail_after = after;
  }

  static Config config(Profile profile = ConstrainedBaseline, int level = 31) {
    return Config{.Width = 320,
                  .Height = 240,
                  .Profile = profile,
                  .Level = level,
                  .Bitrate = 2'000'000,
                  .Framerate = 30};
  }
};

TEST_F(NVENCTest, ProbeDescribesTheGPU) {
  EXPECT_TRUE(probe().FullChroma);
  EXPECT_EQ(probe().MaxWidth, 4096);
  EXPECT_EQ(probe().MaxHeight, 4096);
  EXPECT_EQ(probe().MaxLevel, 51);
}

TEST_F(NVENCTest, OpensWithTheLowLatencyConfiguration) {
  auto enc = NewNVENC(config(ConstrainedBaseline, 31));
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ((*enc)->Name(), "NVENC H.264 Constrained Baseline");
  const fake_nvenc_state& d = driver();
  EXPECT_EQ(d.open.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
  EXPECT_NE(d.open.device, nullptr);
  EXPECT_EQ(d.open.apiVersion, static_cast<uint32_t>(NVENCAPI_VERSION));

  const NV_ENC_INITIALIZE_PARAMS& init = d.init;
  EXPECT_EQ(std::memcmp(&init.encodeGUID, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(std::memcmp(&init.presetGUID, &NV_ENC_PRESET_P1_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(init.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
  EXPECT_EQ(init.encodeWidth, 320u);
  EXPECT_EQ(init.encodeHeight, 240u);
  EXPECT_EQ(init.darWidth, 320u);
  EXPECT_EQ(init.darHeight, 240u);
  EXPECT_EQ(init.maxEncodeWidth, 320u);
  EXPECT_EQ(init.maxEncodeHeight, 240u);
  EXPECT_EQ(init.frameRateNum, 30u);
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.enablePTD, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 0u);

  const NV_ENC_CONFIG& c = d.config;
  EXPECT_EQ(std::memcmp(&c.profileGUID, &NV_ENC_H264_PROFILE_BASELINE_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(c.frameIntervalP, 1);
  EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  EXPECT_EQ(c.rcParams.averageBitRate, 2'000'000u);
  EXPECT_EQ(c.rcParams.maxBitRate, 2'000'000u);
  EXPECT_EQ(c.rcParams.vbvBufferSize, 2'000'000u / 30);
  EXPECT_EQ(c.rcParams.vbvInitialDelay, 2'000'000u / 30);
  EXPECT_EQ(c.rcParams.enableLookahead, 0u);
  EXPECT_EQ(c.rcParams.zeroReorderDelay, 1u);
  EXPECT_EQ(c.rcParams.lowDelayKeyFrameScale, 4);
  const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
  EXPECT_EQ(h.outputAUD, 0u);
  EXPECT_EQ(h.enableIntraRefresh, 0u);
  EXPECT_EQ(h.repeatSPSPPS, 1u);
  EXPECT_EQ(h.level, 31u);
  EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(h.chromaFormatIDC, 1u);
  EXPECT_EQ(h.adaptiveTransformMode, NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE);
  EXPECT_EQ(h.entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC);
  // What the preset chose and nothing above overrides stays.
  EXPECT_EQ(h.maxNumRefFrames, 4u);
  const NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h.h264VUIParameters;
  EXPECT_EQ(vui.videoSignalTypePresentFlag, 1u);
  EXPECT_EQ(vui.videoFormat, 5u);
  EXPECT_EQ(vui.videoFullRangeFlag, 0u);
  EXPECT_EQ(vui.colourDescriptionPresentFlag, 1u);
  EXPECT_EQ(vui.colourPrimaries, 1u);
  EXPECT_EQ(vui.transferCharacteristics, 13u);
  EXPECT_EQ(vui.colourMatrix, 6u);
  EXPECT_EQ(vui.bitstreamRestrictionFlag, 1u);

  EXPECT_THAT(calls(), ElementsAre("nvEncOpenEncodeSessionEx", "nvEncGetEncodeGUIDs",
                                   "nvEncGetInputFormats", "nvEncGetEncodeProfileGUIDs",
                                   "nvEncGetEncodePresetConfigEx", "nvEncInitializeEncoder",
                                   "nvEncCreateInputBuffer", "nvEncCreateBitstreamBuffer"));
  (*enc)->Close();
  std::vector<std::string> all = calls();
  EXPECT_THAT(
      std::vector<std::string>(all.end() - 3, all.end()),
      ElementsAre("nvEncDestroyInputBuffer", "nvEncDestroyBitstreamBuffer", "nvEncDestroyEncoder"));
}

TEST_F(NVENCTest, ProfilesChooseGUIDChromaAndEntropy) {
  struct Case {
    Profile profile;
    int level;
    GUID guid;
    uint32_t chroma;
    bool cavlc;
    std::string name;
  } cases[] = {
      {High, 42, NV_ENC_H264_PROFILE_HIGH_GUID, 1, false, "NVENC H.264 High"},
      {High444, 0, NV_ENC_H264_PROFILE_HIGH_444_GUID, 3, false, "NVENC H.264 High 4:4:4"},
  };
  for (const Case& c : cases) {
    auto enc = NewNVENC(Config{.Width = 320,
                               .Height = 240,
                               .Profile = c.profile,
                               .Level = std::min(c.level, 51),
                               .Bitrate = 1'000'000,
                               .Framerate = 60});
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ((*enc)->Name(), c.name);
    const NV_ENC_CONFIG& cfg = driver().config;
    EXPECT_EQ(std::memcmp(&cfg.profileGUID, &c.guid, sizeof(GUID)), 0) << c.name;
    EXPECT_EQ(cfg.encodeCodecConfig.h264Config.chromaFormatIDC, c.chroma) << c.name;
    EXPECT_EQ(cfg.encodeCodecConfig.h264Config.level, static_cast<uint32_t>(std::min(c.level, 51)));
    // Only Constrained Baseline turns the preset's CABAC off.
    EXPECT_EQ(cfg.encodeCodecConfig.h264Config.entropyCodingMode,
              NV_ENC_H264_ENTROPY_CODING_MODE_CABAC)
        << c.name;
  }
}

TEST_F(NVENCTest, EncodesGenuineH264OfTheRightSize) {
  // 200 pixels make rows of 800 bytes in buffers whose rows are 1024 apart: row by row.
  // 256 pixels fill the pitch exactly: one block copy.
  for (int width : {200, 256}) {
    auto enc = NewNVENC(Config{.Width = width,
                               .Height = 120,
                               .Profile = ConstrainedBaseline,
                               .Level = 31,
                               .Bitrate = 1'000'000,
                               .Framerate = 30});
    ASSERT_TRUE(enc) << enc.error().Message();
    Decoder decoder;
    std::vector<std::uint8_t> pix;
    for (int i = 0; i < 4; ++i) {
      auto out = (*enc)->Encode(picture(width, 120, width * 4, i * 8, pix), i == 0);
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->Key, i == 0);
      EXPECT_EQ(driver().last_picture.inputTimeStamp, static_cast<uint64_t>(i));
      EXPECT_EQ(driver().last_picture.inputPitch, driver().input_pitch);
      EXPECT_EQ(driver().last_picture.bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);
      EXPECT_EQ(driver().last_picture.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
      EXPECT_EQ(driver().output_locked, 0);
      EXPECT_EQ(decoder.Decode(out->Data), std::make_pair(width, 120)) << "frame " << i;
    }
  }
}

TEST_F(NVENCTest, KeyFrameRequestGivesIDRWithParameterSets) {
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  std::vector<std::uint8_t> pix;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*enc)->Encode(picture(320, 240, 1280, i, pix), i == 0));
  EXPECT_EQ(driver().last_picture.encodePicFlags, 0u);
  auto out = (*enc)->Encode(picture(320, 240, 1280, 9, pix), true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(driver().last_picture.encodePicFlags,
            static_cast<uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS));
  EXPECT_TRUE(out->Key);
  std::vector<int> types = nalTypes(out->Data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_EQ(types.back(), 5);
}

TEST_F(NVENCTest, StreamAnnouncesTheNegotiatedProfile) {
  // openh264 writes its own constraint flags; the browser must see the negotiated ones.
  struct Case {
    Profile profile;
    std::uint8_t constraints;
  } cases[] = {{ConstrainedBaseline, 0xE0}, {High, 0x0C}};
  for (const Case& c : cases) {
    auto enc = NewNVENC(config(c.profile));
    ASSERT_TRUE(enc) << enc.error().Message();
    std::vector<std::uint8_t> pix;
    auto out = (*enc)->Encode(picture(320, 240, 1280, 0, pix), true);
    ASSERT_TRUE(out) << out.error().Message();
    std::vector<std::uint8_t> start{0, 0, 1};
    auto sps = std::search(out->Data.begin(), out->Data.end(), start.begin(), start.end());
    ASSERT_NE(sps, out->Data.end());
    ASSERT_EQ(sps[3] & 0x1f, 7);
    EXPECT_EQ(sps[5], c.constraints);
  }
}

TEST(PatchSPS, RewritesConstraintFlagsUpToTheFirstSlice) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Profile profile;
    Bytes in;
    Bytes want;
    bool idr;
  } cases[] = {
      {"baseline SPS, PPS, IDR slice",
       ConstrainedBaseline,
       {0, 0, 0, 1, 0x67, 66, 0x00, 31, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0x84, 0x00},
       {0, 0, 0, 1, 0x67, 66, 0xE0, 31, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0x84, 0x00},
       true},
      {"high",
       High,
       {0, 0, 1, 0x67, 100, 0x00, 40, 0, 0, 1, 0x65, 1, 2, 3},
       {0, 0, 1, 0x67, 100, 0x0C, 40, 0, 0, 1, 0x65, 1, 2, 3},
       true},
      {"4:4:4 left alone",
       High444,
       {0, 0, 1, 0x67, 244, 0x00, 31, 0, 0, 1, 0x65, 1, 2, 3},
       {0, 0, 1, 0x67, 244, 0x00, 31, 0, 0, 1, 0x65, 1, 2, 3},
       true},
      {"bytes after the first slice are not scanned",
       ConstrainedBaseline,
       {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x67, 66, 0x00, 31},
       {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x67, 66, 0x00, 31},
       false},
      {"an SPS too short to carry its flags",
       ConstrainedBaseline,
       {1, 2, 0, 0, 1, 0x67, 66},
       {1, 2, 0, 0, 1, 0x67, 66},
       false},
      {"empty", ConstrainedBaseline, {}, {}, false},
  };
  for (Case c : cases) {
    bool idr = PatchSPS(c.in, c.profile);
    EXPECT_EQ(c.in, c.want) << c.what;
    EXPECT_EQ(idr, c.idr) << c.what;
  }
}

TEST_F(NVENCTest, SetRatesReconfiguresAndKeepsTheOldOnFailure) {
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  ASSERT_TRUE((*enc)->SetRates(3'000'000, 60));
  const NV_ENC_RECONFIGURE_PARAMS& r = driver().reconfigure;
  EXPECT_EQ(r.resetEncoder, 0u);
  EXPECT_EQ(r.forceIDR, 0u);
  EXPECT_EQ(r.reInitEncodeParams.frameRateNum, 60u);
  EXPECT_EQ(r.reInitEncodeParams.frameRateDen, 1u);
  EXPECT_EQ(r.reInitEncodeParams.encodeWidth, 320u);
  EXPECT_EQ(driver().reconfigure_config.rcParams.averageBitRate, 3'000'000u);
  EXPECT_EQ(driver().reconfigure_config.rcParams.maxBitRate, 3'000'000u);
  EXPECT_EQ(driver().reconfigure_config.rcParams.vbvBufferSize, 50'000u);
  EXPECT_EQ(driver().reconfigure_config.rcParams.vbvInitialDelay, 50'000u);
  EXPECT_EQ(driver().reconfigure_config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);

  failAt("nvEncReconfigureEncoder", NV_ENC_ERR_INVALID_PARAM);
  auto st = (*enc)->SetRates(9'000'000, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "nvenc: nvEncReconfigureEncoder: NV_ENC_ERR_INVALID_PARAM (8): stand-in told "
            "nvEncReconfigureEncoder to fail");
  // The next change starts from the rates in force (3 Mbit/s, 60 per second).
  failAt("", 0);
  ASSERT_TRUE((*enc)->SetRates(3'000'000, 60));
  EXPECT_EQ(driver().reconfigure_config.rcParams.vbvBufferSize, 50'000u);
  EXPECT_EQ(driver().reconfigure.reInitEncodeParams.frameRateNum, 60u);

  EXPECT_EQ((*enc)->SetRates(0, 30).error().Message(),
            "nvenc: bitrate 0 and framerate 30 must be positive");
}

TEST_F(NVENCTest, ChecksBeforeOpening) {
  Capabilities gpu = probe();
  gpu.MaxLevel = 52;
  gpu.FullChroma = false;
  gpu.MaxWidth = 1920;
  gpu.MaxHeight = 1080;
  auto with = [](Config c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    Config config;
    std::string error;
  } cases[] = {
      {with(config(), [](Config& c) { c.Width = 321; }),
       "nvenc: size 321x240 must be even and at least 16x16"},
      {with(config(), [](Config& c) { c.Height = 14; }),
       "nvenc: size 320x14 must be even and at least 16x16"},
      {with(config(), [](Config& c) { c.Width = 1922; }),
       "nvenc: size 1922x240 exceeds the GPU maximum 1920x1080"},
      {with(config(), [](Config& c) { c.Profile = static_cast<Profile>(7); }),
       "nvenc: unknown profile 7"},
      {config(High444, 0), "nvenc: this GPU cannot encode H.264 4:4:4"},
      {config(High, 0x3f), "nvenc: invalid H.264 level_idc 63"},
      {config(High, 62), "nvenc: level 62 exceeds the GPU maximum 52"},
      {with(config(), [](Config& c) { c.Framerate = 0; }),
       "nvenc: bitrate 2000000 and framerate 0 must be positive"},
  };
  for (const Case& c : cases) {
    auto enc = OpenNVENC(gpu, c.config);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Message(), c.error);
  }
  EXPECT_EQ(driver().call_count, 0);
  EXPECT_EQ(OpenNVENC(Capabilities{.Reason = "no CUDA device"}, config()).error().Message(),
            "nvenc unavailable: no CUDA device");
}

TEST_F(NVENCTest, EveryFailingOpenStepIsReportedAndUndone) {
  struct Case {
    const char* call;
    std::string error;
  } cases[] = {
      {"nvEncOpenEncodeSessionEx",
       "nvenc: nvEncOpenEncodeSessionEx: NV_ENC_ERR_OUT_OF_MEMORY (10)"},
      {"nvEncGetEncodeGUIDs", "nvenc: nvEncGetEncodeGUIDs: NV_ENC_ERR_OUT_OF_MEMORY (10): "},
      {"nvEncGetInputFormats", "nvenc: GPU H.264 encoder does not accept ARGB input"},
      {"nvEncGetEncodeProfileGUIDs", "nvenc: nvEncGetEncodeProfileGUIDs: NV_ENC_ERR_OUT_OF_MEMORY"},
      {"nvEncGetEncodePresetConfigEx",
       "nvenc: nvEncGetEncodePresetConfigEx: NV_ENC_ERR_OUT_OF_MEMORY"},
      {"nvEncInitializeEncoder", "nvenc: nvEncInitializeEncoder: NV_ENC_ERR_OUT_OF_MEMORY"},
      {"nvEncCreateInputBuffer", "nvenc: nvEncCreateInputBuffer: NV_ENC_ERR_OUT_OF_MEMORY"},
      {"nvEncCreateBitstreamBuffer", "nvenc: nvEncCreateBitstreamBuffer: NV_ENC_ERR_OUT_OF_MEMORY"},
  };
  for (const Case& c : cases) {
    failAt(c.call, NV_ENC_ERR_OUT_OF_MEMORY);
    auto enc = NewNVENC(config());
    ASSERT_FALSE(enc) << c.call;
    EXPECT_THAT(enc.error().Message(), StartsWith(c.error));
    EXPECT_EQ(driver().sessions_open, 0) << c.call;
    EXPECT_EQ(driver().buffers_open, 0) << c.call;
  }
}

TEST_F(NVENCTest, RefusesWhatTheGPUCannotDo) {
  // No High 4:4:4 in the GPU's profile list although the caller was told it may ask.
  driver().yuv444 = 0;
  Capabilities gpu = probe();
  auto enc = OpenNVENC(gpu, config(High444, 0));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "nvenc: GPU does not support the requested H.264 profile");

  // Only HEVC.
  driver().guid_count = 1;
  EXPECT_EQ(NewNVENC(config()).error().Message(), "nvenc: GPU has no H.264 encoder");

  // Input formats, but not ARGB; and none at all.
  driver().guid_count = 2;
  driver().no_argb = 1;
  EXPECT_EQ(NewNVENC(config()).error().Message(),
            "nvenc: GPU H.264 encoder does not accept ARGB input");
  driver().no_argb = 0;
  driver().format_count = 0;
  EXPECT_EQ(NewNVENC(config()).error().Message(),
            "nvenc: GPU H.264 encoder does not accept ARGB input");
}

TEST_F(NVENCTest, SurvivesADriverThatClaimsTooMuch) {
  // More codecs claimed than the room given: only the room is read.
  driver().guid_count = 100000;
  driver().format_count = 100000;
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  (*enc)->Close();

  // Absurd capabilities go through the probe's record unharmed; the factory keeps the level
  // it offers within what browsers know.
  for (int max : {0, 100000}) {
    Capabilities gpu = probe();
    gpu.MaxWidth = gpu.MaxHeight = gpu.MaxLevel = max;
    auto opened = OpenNVENC(gpu, config(ConstrainedBaseline, 0));
    if (max == 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), "nvenc: size 320x240 exceeds the GPU maximum 0x0");
    } else {
      ASSERT_TRUE(opened) << opened.error().Message();
    }
  }
}

TEST_F(NVENCTest, BadBitstreamsAreErrorsNotReads) {
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  std::vector<std::uint8_t> pix;
  Frame frame = picture(320, 240, 1280, 0, pix);

  driver().bitstream_mode = FAKE_BITSTREAM_EMPTY;
  auto out = (*enc)->Encode(frame, true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Data.empty());
  EXPECT_FALSE(out->Key);

  // A size far beyond any picture: under AddressSanitizer a copy would be caught reading
  // past the stand-in's buffer.
  driver().bitstream_mode = FAKE_BITSTREAM_OVERSIZE;
  out = (*enc)->Encode(frame, false);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("nvenc: nvEncLockBitstream: 67"));
  EXPECT_THAT(out.error().Message(), HasSubstr("bytes for one 320x240 picture"));
  EXPECT_EQ(driver().output_locked, 0);

  // The encoder is still usable.
  driver().bitstream_mode = FAKE_BITSTREAM_REAL;
  out = (*enc)->Encode(frame, true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->Data.empty());
}

TEST_F(NVENCTest, ErrorsMidStreamLeaveTheEncoderUsable) {
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  std::vector<std::uint8_t> pix;
  Frame frame = picture(320, 240, 1280, 0, pix);
  struct Case {
    const char* call;
    std::string error;
  } cases[] = {
      {"nvEncLockInputBuffer",
       "nvenc: nvEncLockInputBuffer: NV_ENC_ERR_LOCK_BUSY (13): stand-in told "
       "nvEncLockInputBuffer to fail"},
      {"nvEncEncodePicture",
       "nvenc: nvEncEncodePicture: NV_ENC_ERR_LOCK_BUSY (13): stand-in told nvEncEncodePicture "
       "to fail"},
      {"nvEncLockBitstream",
       "nvenc: nvEncLockBitstream: NV_ENC_ERR_LOCK_BUSY (13): stand-in told nvEncLockBitstream "
       "to fail"},
  };
  for (const Case& c : cases) {
    failAt(c.call, NV_ENC_ERR_LOCK_BUSY, 2);  // the third call fails
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*enc)->Encode(frame, i == 0)) << c.call;
    auto out = (*enc)->Encode(frame, false);
    ASSERT_FALSE(out) << c.call;
    EXPECT_EQ(out.error().Message(), c.error);
    failAt("", 0);
    EXPECT_TRUE((*enc)->Encode(frame, true)) << c.call;
  }
}

TEST_F(NVENCTest, FrameChecksAndClose) {
  auto enc = NewNVENC(config());
  ASSERT_TRUE(enc) << enc.error().Message();
  std::vector<std::uint8_t> pix;
  EXPECT_EQ((*enc)->Encode(picture(322, 240, 1288, 0, pix), false).error().Message(),
            "nvenc: frame is 322x240, encoder is 320x240");
  Frame shortFrame = picture(320, 240, 1280, 0, pix);
  shortFrame.Pix = shortFrame.Pix.first(1280 * 239);
  EXPECT_EQ((*enc)->Encode(shortFrame, false).error().Message(),
            "nvenc: frame buffer too small for 320x240 stride 1280");
  Frame narrow = picture(320, 240, 1280, 0, pix);
  narrow.Stride = 1276;
  EXPECT_EQ((*enc)->Encode(narrow, false).error().Message(),
            "nvenc: frame buffer too small for 320x240 stride 1276");
  (*enc)->Close();
  (*enc)->Close();
  EXPECT_EQ((*enc)->Encode(picture(320, 240, 1280, 0, pix), false).error().Message(),
            "encode: encoder closed");
  EXPECT_EQ((*enc)->SetRates(1, 1).error().Message(), "encode: encoder closed");
}

}  // namespace
}  // namespace tovrin::encode
