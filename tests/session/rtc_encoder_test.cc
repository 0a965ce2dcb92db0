// Our encoders inside the stack, with the real libvpx: what the stack is told about each
// encoded frame, and key frames when the browser asks for one.
#include "session/rtc_encoder.h"

#include <api/make_ref_counted.h>
#include <api/video/video_frame.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_codec_interface.h>

#include "encode/vpx_decode.h"
#include "session/rtc_frames.h"

namespace tovrin::session {
namespace {

struct Encoded {
  bool key;
  bool keyInBitstream;
  int width;
  int height;
  webrtc::VideoCodecType type;
};

// Reads each frame's type back with libvpx's own decoder, apart from what the stack is told.
class Collect : public webrtc::EncodedImageCallback {
 public:
  explicit Collect(const std::string& codec) : reader(codec) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override {
    frames.push_back({image._frameType == webrtc::VideoFrameType::kVideoFrameKey,
                      reader.IsKeyFrame({image.data(), image.size()}),
                      static_cast<int>(image._encodedWidth), static_cast<int>(image._encodedHeight),
                      info ? info->codecType : webrtc::kVideoCodecGeneric});
    return Result(Result::OK);
  }
  encode::VPXDecoder reader;
  std::vector<Encoded> frames;
};

class StackEncoderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    factory = encode::NewEncoderFactory();
    if (factory->Codecs().empty()) GTEST_SKIP() << "libvpx is not installed";
    ASSERT_EQ(collect.reader.Error(), "");
    auto stack = newStackEncoderFactory(factory);
    encoder = stack->CreateVideoEncoder(webrtc::SdpVideoFormat(GetParam()));
    ASSERT_NE(encoder, nullptr);
    webrtc::VideoCodec settings;
    ASSERT_EQ(encoder->InitEncode(&settings, webrtc::VideoEncoder::Settings(
                                                 webrtc::VideoEncoder::Capabilities(false), 1, 0)),
              0);
    encoder->RegisterEncodeCompleteCallback(&collect);
  }

  // One frame of a moving picture, with the frame types the stack would pass.
  void encode(int w, int h, bool askKey, bool keyFlag = false) {
    pix.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<std::uint8_t>(i * 7 + n);
    ++n;
    auto picture = pool.Take();
    picture->Fill(frame::Frame{pix, w, h, w * 4}, link, keyFlag);
    auto buffer = rtc::make_ref_counted<ScreenBuffer>(std::move(picture));
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(90 * 33 * n)
                     .build();
    std::vector<webrtc::VideoFrameType> types{askKey ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(frame, &types), 0);
  }

  std::shared_ptr<const encode::EncoderFactory> factory;
  std::shared_ptr<MediaLink> link = std::make_shared<MediaLink>();
  Collect collect{GetParam()};
  std::unique_ptr<webrtc::VideoEncoder> encoder;
  PicturePool pool;
  std::vector<std::uint8_t> pix;
  int n = 0;
};

TEST_P(StackEncoderTest, KeyFramesComeWhenOpenedResizedOrAskedFor) {
  std::vector<std::string> names;
  link->onEncoder = [&](const std::string& name) { names.push_back(name); };
  encode(320, 240, false);  // opened: a key frame
  encode(320, 240, false);
  encode(320, 240, true);  // the browser's picture-loss request
  encode(320, 240, false);
  encode(320, 240, false, true);  // the pipeline's own request (resume, connect)
  encode(160, 120, false);        // new size: a new encoder and a key frame
  ASSERT_EQ(collect.frames.size(), 6u);
  std::vector<bool> keys, inBitstream;
  for (const auto& f : collect.frames) {
    keys.push_back(f.key);
    inBitstream.push_back(f.keyInBitstream);
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, true}));
  EXPECT_EQ(inBitstream, keys);
  EXPECT_EQ(collect.frames.back().width, 160);
  EXPECT_EQ(collect.frames.back().height, 120);
  EXPECT_EQ(collect.frames[0].type,
            GetParam() == "VP8" ? webrtc::kVideoCodecVP8 : webrtc::kVideoCodecVP9);
  EXPECT_EQ(names.size(), 2u);  // opened twice, never for a rate change
  EXPECT_FALSE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

TEST_P(StackEncoderTest, TheCongestionTargetBecomesTheEstimate) {
  encode(320, 240, false);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 2500000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  EXPECT_EQ(link->estimate.load(), 2500000);
  encode(320, 240, false);
  EXPECT_EQ(collect.frames.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StackEncoderTest, ::testing::Values("VP8", "VP9"));

}  // namespace
}  // namespace tovrin::session
