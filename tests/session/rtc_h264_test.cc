// The GPU encoder inside the stack, over the tests' stand-in NVIDIA driver (which encodes
// for real with openh264): what the stack is told about each H.264 frame, key frames when
// the browser asks for one, and the profile the stream announces.
#include <api/make_ref_counted.h>
#include <api/video/video_frame.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_codec_interface.h>

#include "encode/nvenc_wrapper.h"
#include "session/rtc_encoder.h"
#include "session/rtc_frames.h"

namespace tovrin::session {
namespace {

struct Encoded {
  bool key;
  bool idr;  // what the stack's H.264 info says
  webrtc::H264PacketizationMode mode;
  webrtc::VideoCodecType type;
  int width;
  int height;
  std::vector<int> nalTypes;
  int spsConstraints = -1;  // the byte after profile_idc in the first SPS
};

class Collect : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override {
    Encoded e{image._frameType == webrtc::VideoFrameType::kVideoFrameKey,
              info && info->codecSpecific.H264.idr_frame,
              info ? info->codecSpecific.H264.packetization_mode
                   : webrtc::H264PacketizationMode::SingleNalUnit,
              info ? info->codecType : webrtc::kVideoCodecGeneric,
              static_cast<int>(image._encodedWidth),
              static_cast<int>(image._encodedHeight),
              {}};
    const std::uint8_t* d = image.data();
    for (std::size_t i = 0; i + 5 < image.size(); ++i) {
      if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
      int type = d[i + 3] & 0x1f;
      e.nalTypes.push_back(type);
      if (type == 7 && e.spsConstraints < 0) e.spsConstraints = d[i + 5];
    }
    frames.push_back(e);
    return Result(Result::OK);
  }
  std::vector<Encoded> frames;
};

TEST(StackH264, CarriesTheGPUEncoderFramesAsH264) {
  nvenc_set_library_dir(STANDIN_DIR "/full");
  auto factory = encode::NewEncoderFactory();
  ASSERT_EQ(factory->Version(), "NVIDIA NVENC");
  auto stack = newStackEncoderFactory(factory);
  // The browser's answer: Constrained Baseline level 3.1, packetization mode 1.
  auto encoder =
      stack->CreateVideoEncoder(webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"},
                                                                {"packetization-mode", "1"},
                                                                {"level-asymmetry-allowed", "1"}}));
  ASSERT_NE(encoder, nullptr);
  webrtc::VideoCodec settings;
  ASSERT_EQ(encoder->InitEncode(&settings, webrtc::VideoEncoder::Settings(
                                               webrtc::VideoEncoder::Capabilities(false), 1, 0)),
            0);
  Collect collect;
  encoder->RegisterEncodeCompleteCallback(&collect);
  auto link = std::make_shared<MediaLink>();
  std::vector<std::string> names;
  link->onEncoder = [&](const std::string& name) { names.push_back(name); };
  PicturePool pool;
  std::vector<std::uint8_t> pix;
  int n = 0;
  auto encode = [&](int w, int h, bool askKey, bool keyFlag = false) {
    pix.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<std::uint8_t>(i * 7 + n);
    ++n;
    auto picture = pool.Take();
    picture->Fill(frame::Frame{pix, w, h, w * 4}, link, keyFlag);
    auto buffer = rtc::make_ref_counted<ScreenBuffer>(std::move(picture));
    auto frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(n).build();
    std::vector<webrtc::VideoFrameType> types{askKey ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(frame, &types), 0);
  };
  encode(320, 240, false);  // opened: a key frame
  encode(320, 240, false);
  encode(320, 240, true);         // the browser's picture-loss request
  encode(320, 240, false, true);  // the pipeline's own request
  encode(160, 120, false);        // new size: a new encoder and a key frame

  ASSERT_EQ(collect.frames.size(), 5u);
  const std::vector<bool> keys{true, false, true, true, true};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Encoded& f = collect.frames[i];
    EXPECT_EQ(f.key, keys[i]) << i;
    EXPECT_EQ(f.idr, keys[i]) << i;
    EXPECT_EQ(f.type, webrtc::kVideoCodecH264) << i;
    EXPECT_EQ(f.mode, webrtc::H264PacketizationMode::NonInterleaved) << i;
    ASSERT_FALSE(f.nalTypes.empty()) << i;
    EXPECT_EQ(f.nalTypes.back(), keys[i] ? 5 : 1) << i;
    if (keys[i]) {
      // Parameter sets ahead of every IDR picture, announcing Constrained Baseline.
      EXPECT_EQ(f.nalTypes[0], 7) << i;
      EXPECT_EQ(f.spsConstraints, 0xE0) << i;
    }
  }
  EXPECT_EQ(collect.frames.back().width, 160);
  EXPECT_EQ(collect.frames.back().height, 120);
  EXPECT_EQ(names, (std::vector<std::string>{"NVENC H.264 Constrained Baseline",
                                             "NVENC H.264 Constrained Baseline"}));
  // The stack spares a GPU encoder the software encoders' limits.
  EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

}  // namespace
}  // namespace tovrin::session
