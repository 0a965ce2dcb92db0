// The software encoder against the real libvpx, read back with libvpx's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "encode/convert.h"
#include "encode/encode.h"
#include "encode/factories.h"
#include "encode/pictures.h"
#include "encode/vp9_header.h"
#include "encode/vpx_decode.h"
#include "encode/vpx_wrapper.h"

namespace tovrin::encode {
namespace {

Frame frameOf(const std::vector<std::uint8_t>& pix, int width, int height, int stride) {
  return Frame{.Pix = pix, .Width = width, .Height = height, .Stride = stride};
}

std::unique_ptr<Encoder> open(std::string_view codec, int width, int height,
                              int bitrate = 4000000) {
  auto enc =
      NewVPX(codec, Config{.Width = width, .Height = height, .Bitrate = bitrate, .Framerate = 30});
  EXPECT_TRUE(enc.ok()) << enc.error().Message();
  return enc.ok() ? std::move(enc).value() : nullptr;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Headers written by hand, bit by bit: marker 10, profile bits, show_existing_frame,
// frame_type, show_frame, error_resilient_mode, then reset_frame_context (2 bits) and
// refresh_frame_flags (8 bits) of an inter frame.
TEST(VP9ShowAgain, ShowsTheSlotTheLastPictureWentTo) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> again;
  };
  const Case cases[] = {
      {"key frame, profile 0: every slot, the first", {0x82, 0x49, 0x83, 0x42}, {0x88}},
      {"inter frame storing in slot 2", {0x86, 0x01, 0x00, 0xff}, {0x8a}},
      {"inter frame storing in slots 5 and 7", {0x86, 0x28, 0x00}, {0x8d}},
      {"error resilient: no reset bits", {0x87, 0x08, 0x00}, {0x8b}},
      {"profile 1 keeps its profile", {0xa6, 0x10, 0x00}, {0xae}},
      {"profile 3 has a reserved bit", {0xb3, 0x00, 0x20}, {0xb4, 0x00}},
      {"itself a repeat of slot 6", {0x8e}, {0x8e}},
      {"inter frame storing nowhere", {0x86, 0x00, 0x00}, {}},
      {"hidden frame", {0x84, 0x01, 0x00}, {}},
      {"superframe", {0x86, 0x01, 0x00, 0xc1}, {}},
      {"no frame marker", {0x46, 0x01, 0x00}, {}},
      {"cut short", {0x86}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vp9ShowAgain(c.frame), c.again) << c.name;
}

// A still picture sent again costs no encode, and the decoder takes it and what follows.
TEST(VPXRepeat, VP9ShowsTheLastPictureAgainInOrder) {
  const int w = 320, h = 240;
  auto enc = open("VP9", w, h, 1000000);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->Repeat()) << "nothing encoded yet";
  VPXDecoder dec("VP9");
  ASSERT_EQ(dec.Error(), "");
  DecodedPicture last, shown;
  for (std::uint32_t i = 0; i < 4; i++) {
    auto pix = pictures::Desktop(w, h, i);
    auto data = enc->Encode(frameOf(pix, w, h, w * 4), false);
    ASSERT_TRUE(data.ok()) << data.error().Message();
    ASSERT_TRUE(dec.Decode(data->Data, last)) << dec.Error();

    auto again = enc->Repeat();
    ASSERT_TRUE(again) << "after frame " << i;
    EXPECT_FALSE(again->Key);
    EXPECT_FALSE(dec.IsKeyFrame(again->Data));
    ASSERT_TRUE(dec.Decode(again->Data, shown)) << dec.Error();
    EXPECT_EQ(shown.Width, w);
    EXPECT_EQ(shown.Height, h);
    EXPECT_TRUE(shown.Y == last.Y && shown.U == last.U && shown.V == last.V) << "after frame " << i;
  }
  // The next picture decodes as well after the repeats as it would without them.
  auto pix = pictures::Desktop(w, h, 9);
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  ConvertFrame(pix.data(), w * 4, w, h, I420Planes{y.data(), u.data(), v.data(), w, w / 2}, 1);
  for (int i = 0; i < 3; i++) {
    auto data = enc->Encode(frameOf(pix, w, h, w * 4), false);
    ASSERT_TRUE(data.ok()) << data.error().Message();
    ASSERT_TRUE(dec.Decode(data->Data, last)) << dec.Error();
  }
  EXPECT_GT(psnr(last.Y, y), 30.0);
  enc->Close();
  EXPECT_FALSE(enc->Repeat());
}

TEST(VPXRepeat, VP8HasNone) {
  const int w = 320, h = 240;
  auto enc = open("VP8", w, h, 1000000);
  ASSERT_TRUE(enc);
  auto pix = pictures::Desktop(w, h);
  ASSERT_TRUE(enc->Encode(frameOf(pix, w, h, w * 4), false).ok());
  EXPECT_FALSE(enc->Repeat());
}

TEST(VPXSettings, DerivedFromTheOpenParameters) {
  EXPECT_EQ(vpxw_target_kbps(499), 1u);
  EXPECT_EQ(vpxw_target_kbps(1499), 1u);
  EXPECT_EQ(vpxw_target_kbps(1500), 2u);
  EXPECT_EQ(vpxw_target_kbps(8000000), 8000u);

  EXPECT_EQ(vpxw_duration(30), 3000u);
  EXPECT_EQ(vpxw_duration(45), 2000u);
  EXPECT_EQ(vpxw_duration(7), 12857u);
  EXPECT_EQ(vpxw_duration(90001), 1u);

  struct {
    int width, threads, log2;
  } tiles[] = {{1920, 8, 2}, {1280, 8, 2}, {1000, 8, 1}, {4096, 2, 1},
               {511, 8, 0},  {4096, 8, 3}, {1920, 1, 0}};
  for (auto t : tiles) {
    EXPECT_EQ(vpxw_tile_columns_log2(t.width, t.threads), t.log2) << t.width << "/" << t.threads;
  }

  EXPECT_EQ(vpxw_conversion_threads(1920, 1080, 8), 4);
  EXPECT_EQ(vpxw_conversion_threads(1920, 1080, 2), 2);
  EXPECT_EQ(vpxw_conversion_threads(1280, 720, 8), 1);
}

TEST(VPX, OpenChecksItsParameters) {
  ASSERT_TRUE(SoftwareProbe().Available) << SoftwareProbe().Reason;
  struct Case {
    std::string codec;
    Config config;
    std::string error;  // empty: opens
  } cases[] = {
      {"VP8", {.Width = 1366, .Height = 768, .Bitrate = 1000000, .Framerate = 30}, ""},
      {"VP9", {.Width = 16, .Height = 16, .Bitrate = 1000000, .Framerate = 30}, ""},
      {"VP9",
       {.Width = 1365, .Height = 768, .Bitrate = 1000000, .Framerate = 30},
       "vpx: size 1365x768 must be even and at least 16x16"},
      {"VP8",
       {.Width = 14, .Height = 16, .Bitrate = 1000000, .Framerate = 30},
       "vpx: size 14x16 must be even and at least 16x16"},
      {"VP8",
       {.Width = 16384, .Height = 16, .Bitrate = 1000000, .Framerate = 30},
       "vpx: size 16384x16 is too large"},
      {"VP8",
       {.Width = 64, .Height = 16384, .Bitrate = 1000000, .Framerate = 30},
       "vpx: size 64x16384 is too large"},
      {"VP8",
       {.Width = 64, .Height = 64, .Bitrate = 0, .Framerate = 30},
       "vpx: bitrate 0 and framerate 30 must be positive"},
      {"VP8",
       {.Width = 64, .Height = 64, .Bitrate = 1000, .Framerate = -1},
       "vpx: bitrate 1000 and framerate -1 must be positive"},
      {"H264",
       {.Width = 64, .Height = 64, .Bitrate = 1000, .Framerate = 30},
       "vpx: unknown codec \"H264\""},
      {"vp8",
       {.Width = 64, .Height = 64, .Bitrate = 1000, .Framerate = 30},
       "vpx: unknown codec \"vp8\""},
  };
  for (const Case& c : cases) {
    auto enc = NewVPX(c.codec, c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(enc.ok()) << enc.error().Message();
      EXPECT_EQ(enc.value()->Name(), "libvpx " + c.codec);
    } else {
      ASSERT_FALSE(enc.ok()) << c.error;
      EXPECT_EQ(enc.error().Message(), c.error);
    }
  }
}

TEST(VPX, SoftwareFactoryOpensByNameInAnyCase) {
  auto f = NewSoftwareFactory();
  auto vp9 = f->New({"vp9", {{"profile-id", "0"}}}, 320, 240, 500000, 30);
  ASSERT_TRUE(vp9.ok()) << vp9.error().Message();
  EXPECT_EQ(vp9.value()->Name(), "libvpx VP9");
  auto h264 = f->New({"H264", {}}, 320, 240, 500000, 30);
  ASSERT_FALSE(h264.ok());
  EXPECT_EQ(h264.error().Message(), "vpx: unknown codec \"H264\"");
}

class VPXCodec : public testing::TestWithParam<std::string> {};

// A desktop comes back close to the source: a fixed floor on the luma and chroma
// PSNR of the decoded picture against the exact conversion of the source.
TEST_P(VPXCodec, DecodedPictureMatchesTheSource) {
  const int w = 1920, h = 1080;
  auto pix = pictures::Desktop(w, h);
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  ConvertFrame(pix.data(), w * 4, w, h, I420Planes{y.data(), u.data(), v.data(), w, w / 2}, 1);

  auto enc = open(GetParam(), w, h, 8000000);
  ASSERT_TRUE(enc);
  VPXDecoder dec(GetParam());
  ASSERT_EQ(dec.Error(), "");
  DecodedPicture pic;
  for (int i = 0; i < 5; i++) {
    auto data = enc->Encode(frameOf(pix, w, h, w * 4), false);
    ASSERT_TRUE(data.ok()) << data.error().Message();
    ASSERT_FALSE(data->Data.empty());
    ASSERT_TRUE(dec.Decode(data->Data, pic)) << dec.Error();
  }
  ASSERT_EQ(pic.Width, w);
  ASSERT_EQ(pic.Height, h);
  EXPECT_GT(psnr(pic.Y, y), 34.0);
  EXPECT_GT(psnr(pic.U, u), 38.0);
  EXPECT_GT(psnr(pic.V, v), 38.0);
}

TEST_P(VPXCodec, KeyFramesOnlyFirstAndOnRequest) {
  const int w = 320, h = 240;
  auto enc = open(GetParam(), w, h, 1000000);
  ASSERT_TRUE(enc);
  VPXDecoder dec(GetParam());
  const bool requested[] = {false, false, false, true, false, false};
  for (int i = 0; i < 6; i++) {
    auto pix = pictures::Desktop(w, h, static_cast<std::uint32_t>(i));  // some text changes
    auto data = enc->Encode(frameOf(pix, w, h, w * 4), requested[i]);
    ASSERT_TRUE(data.ok()) << data.error().Message();
    EXPECT_EQ(dec.IsKeyFrame(data->Data), i == 0 || requested[i]) << "frame " << i;
    EXPECT_EQ(data->Key, i == 0 || requested[i]) << "frame " << i;  // the encoder says so too
    DecodedPicture pic;
    EXPECT_TRUE(dec.Decode(data->Data, pic)) << dec.Error();
  }
}

TEST_P(VPXCodec, WideStrideEncodesTheSamePicture) {
  const int w = 256, h = 144, padded = w * 4 + 64;
  auto tight = pictures::Desktop(w, h);
  auto wide = pictures::Noise(padded, h, 7);  // the row ends stay noise
  for (int y = 0; y < h; y++) {
    std::copy_n(&tight[y * w * 4], w * 4, &wide[y * padded]);
  }
  auto a = open(GetParam(), w, h);
  auto b = open(GetParam(), w, h);
  ASSERT_TRUE(a && b);
  VPXDecoder decA(GetParam()), decB(GetParam());
  for (int i = 0; i < 3; i++) {
    auto outA = a->Encode(frameOf(tight, w, h, w * 4), false);
    auto outB = b->Encode(frameOf(wide, w, h, padded), false);
    ASSERT_TRUE(outA.ok() && outB.ok());
    DecodedPicture picA, picB;
    ASSERT_TRUE(decA.Decode(outA->Data, picA) && decB.Decode(outB->Data, picB));
    EXPECT_EQ(picA.Y, picB.Y);
    EXPECT_EQ(picA.U, picB.U);
    EXPECT_EQ(picA.V, picB.V);
  }
}

TEST_P(VPXCodec, RefusesFramesOfAnotherShape) {
  auto enc = open(GetParam(), 16, 16);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> pix(32 * 4 * 16);
  struct Case {
    Frame frame;
    std::string error;
  } cases[] = {
      {frameOf(pix, 32, 16, 128), "vpx: frame is 32x16, encoder is 16x16"},
      {frameOf(pix, 16, 18, 64), "vpx: frame is 16x18, encoder is 16x16"},
      {frameOf(pix, 16, 16, 60), "vpx: frame buffer too small for 16x16 stride 60"},
      {Frame{.Pix = std::span(pix).first(16 * 4 * 16 - 1), .Width = 16, .Height = 16, .Stride = 64},
       "vpx: frame buffer too small for 16x16 stride 64"},
  };
  for (const Case& c : cases) {
    auto out = enc->Encode(c.frame, false);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().Message(), c.error);
  }
  // The encoder is still usable, with an exactly sized buffer.
  auto ok = enc->Encode(
      Frame{.Pix = std::span(pix).first(16 * 4 * 16), .Width = 16, .Height = 16, .Stride = 64},
      false);
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
}

TEST_P(VPXCodec, RatesChangeWhileOpen) {
  const int w = 320, h = 240;
  auto enc = open(GetParam(), w, h);
  ASSERT_TRUE(enc);
  auto pix = pictures::Desktop(w, h);
  ASSERT_TRUE(enc->Encode(frameOf(pix, w, h, w * 4), false).ok());
  auto s = enc->SetRates(300000, 15);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  auto bad = enc->SetRates(300000, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "vpx: bitrate 300000 and framerate 0 must be positive");
  VPXDecoder dec(GetParam());
  auto out = enc->Encode(frameOf(pix, w, h, w * 4), true);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  DecodedPicture pic;
  EXPECT_TRUE(dec.Decode(out->Data, pic)) << dec.Error();
}

TEST_P(VPXCodec, ClosedEncoderRefusesWork) {
  auto enc = open(GetParam(), 64, 64);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> pix(64 * 64 * 4);
  // Close from another thread while this one encodes: the lock keeps them apart.
  std::thread closer([&] { enc->Close(); });
  (void)enc->Encode(frameOf(pix, 64, 64, 256), false);
  closer.join();
  enc->Close();
  auto out = enc->Encode(frameOf(pix, 64, 64, 256), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "encode: encoder closed");
  auto s = enc->SetRates(1000000, 30);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "encode: encoder closed");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VPXCodec, testing::Values("VP8", "VP9"));

}  // namespace
}  // namespace tovrin::encode
