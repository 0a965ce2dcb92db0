#include "session/quality.h"

#include <gtest/gtest.h>

namespace tovrin::session {
namespace {

using nlohmann::json;

encode::Codec h264(const char* profileLevelID) {
  encode::Codec c{"H264", {{"packetization-mode", "1"}}};
  if (profileLevelID != nullptr) c.Parameters["profile-level-id"] = profileLevelID;
  return c;
}

TEST(ProfileTest, EachModeAndState) {
  struct Case {
    const char* mode;
    QualityState state;
    const char* reason;
    QualityProfile want;
  } cases[] = {
      {"auto", QualityState::text, "", {QualityState::text, "text activity", 18000000, 30, false}},
      {"auto",
       QualityState::text,
       "keyboard",
       {QualityState::text, "keyboard", 18000000, 30, false}},
      {"auto",
       QualityState::motion,
       "",
       {QualityState::motion, "motion detected", 18000000, 45, false}},
      {"auto",
       QualityState::motion,
       "scroll",
       {QualityState::motion, "scroll", 18000000, 45, false}},
      {"auto", QualityState::idle, "", {QualityState::idle, "screen stable", 18000000, 30, false}},
      {"auto",
       QualityState::manual,
       "",
       {QualityState::idle, "screen stable", 18000000, 30, false}},
      {"auto",
       QualityState::manual,
       "viewer resumed",
       {QualityState::idle, "viewer resumed", 18000000, 30, false}},
      {"safe",
       QualityState::text,
       "keyboard",
       {QualityState::manual, "Safe selected", 2500000, 15, true}},
      {"text",
       QualityState::motion,
       "",
       {QualityState::manual, "Text selected", 14000000, 20, false}},
      {"motion",
       QualityState::idle,
       "x",
       {QualityState::manual, "Motion selected", 30000000, 60, false}},
      {"balanced",
       QualityState::manual,
       "",
       {QualityState::manual, "Balanced selected", 18000000, 30, false}},
      {"fancy",
       QualityState::manual,
       "",
       {QualityState::manual, "Balanced selected", 18000000, 30, false}},
      {"",
       QualityState::idle,
       "",
       {QualityState::manual, "Balanced selected", 18000000, 30, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Profile(c.mode, c.state, c.reason), c.want)
        << c.mode << "/" << QualityStateWord(c.state);
  }
}

TEST(H264LevelTest, ParsesProfileLevelIDs) {
  struct Case {
    const char* id;
    int levelIDC, maxFS, maxMBPS;  // levelIDC 0: not found
  } cases[] = {
      {"", 31, 3600, 108000},
      {"42e01f", 31, 3600, 108000},
      {"42E01F", 31, 3600, 108000},
      {"42e00a", 10, 99, 1485},
      {"42e00b", 11, 396, 3000},
      {"42e00c", 12, 396, 6000},
      {"42e00d", 13, 396, 11880},
      {"42e014", 20, 396, 11880},
      {"42e015", 21, 792, 19800},
      {"42e016", 22, 1620, 20250},
      {"42e01e", 30, 1620, 40500},
      {"42e020", 32, 5120, 216000},
      {"640c28", 40, 8192, 245760},
      {"640c29", 41, 8192, 245760},
      {"640c2a", 42, 8704, 522240},
      {"640c32", 50, 22080, 589824},
      {"640c33", 51, 36864, 983040},
      {"640c34", 52, 36864, 2073600},
      // Level 1b: level 1.1 with constraint_set3 in Baseline, Main and Extended.
      {"42f00b", 9, 99, 1485},
      {"4d100b", 9, 99, 1485},
      {"58100b", 9, 99, 1485},
      {"64100b", 11, 396, 3000},
      {"42ef0b", 11, 396, 3000},
      // Not found.
      {"640c3c", 0, 0, 0},
      {"640c3d", 0, 0, 0},
      {"42e000", 0, 0, 0},
      {"42e01", 0, 0, 0},
      {"42e01f0", 0, 0, 0},
      {"42g01f", 0, 0, 0},
      {"+2e01f", 0, 0, 0},
      {" 2e01f", 0, 0, 0},
      {"0x401f", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto level = ParseH264Level(c.id);
    if (c.levelIDC == 0) {
      EXPECT_FALSE(level.has_value()) << c.id;
      continue;
    }
    ASSERT_TRUE(level.has_value()) << c.id;
    EXPECT_EQ(level->LevelIDC, c.levelIDC) << c.id;
    EXPECT_EQ(level->MaxFS, c.maxFS) << c.id;
    EXPECT_EQ(level->MaxMBPS, c.maxMBPS) << c.id;
  }
}

TEST(H264LevelTest, MaximumBitrate) {
  struct Case {
    const char* id;
    int want;
  } cases[] = {
      {"42e01f", 14000000},  {"640c1f", 17500000},  {"640C1F", 17500000},  {"42f00b", 128000},
      {"42e00a", 64000},     {"4d0016", 4000000},   {"42e028", 20000000},  {"640c2a", 62500000},
      {"42e032", 135000000}, {"42e033", 240000000}, {"640c34", 300000000},
  };
  for (const auto& c : cases) {
    auto level = ParseH264Level(c.id);
    ASSERT_TRUE(level.has_value()) << c.id;
    EXPECT_EQ(level->MaximumBitrate(c.id), c.want) << c.id;
  }
}

TEST(H264LevelTest, FitAndFramerate) {
  H264Level l31 = *ParseH264Level("42e01f");
  EXPECT_EQ(l31.MaximumFramerate({1280, 720}), 30);
  EXPECT_EQ(l31.MaximumFramerate({640, 480}), 90);
  EXPECT_EQ(l31.MaximumFramerate({1920, 1080}), 0);
  EXPECT_EQ(l31.MaximumFramerate({0, 720}), 0);
  EXPECT_EQ(l31.Fit({1280, 720}), (StreamDimensions{1280, 720}));
  EXPECT_EQ(l31.Fit({1281, 720}), (StreamDimensions{1280, 718}));  // 81 columns are too many
  EXPECT_EQ(l31.Fit({1920, 1080}), (StreamDimensions{1280, 720}));
  // Wide frames are limited by the macroblock side: at most 169 columns at level 3.1.
  EXPECT_EQ(l31.MaximumFramerate({4000, 16}), 0);
  StreamDimensions wide = l31.Fit({4000, 16});
  EXPECT_LE(wide.Width, 169 * 16);
  EXPECT_GE(wide.Width, 168 * 16 - 2);
  EXPECT_GE(l31.MaximumFramerate(wide), 1);

  H264Level l1b = *ParseH264Level("42f00b");
  StreamDimensions small = l1b.Fit({1920, 1080});
  EXPECT_GE(l1b.MaximumFramerate(small), 1);
  EXPECT_LE(((small.Width + 15) / 16) * ((small.Height + 15) / 16), 99);
  EXPECT_EQ(small.Width % 2, 0);
  EXPECT_EQ(small.Height % 2, 0);
  EXPECT_NEAR(static_cast<double>(small.Width) / small.Height, 16.0 / 9, 0.05);
  EXPECT_EQ(l1b.Fit({176, 144}), (StreamDimensions{176, 144}));
}

TEST(ResolveFormatTest, LimitsH264ToItsLevel) {
  const auto limit = QualityConstraint::receiverCodecLimit;
  struct Case {
    const char* name;
    std::optional<encode::Codec> codec;
    StreamDimensions size;
    int framerate, bitrate;
    ResolvedFormat want;
  } cases[] = {
      {"no codec",
       std::nullopt,
       {1920, 1080},
       30,
       18000000,
       {{1920, 1080}, 30, 18000000, QualityConstraint::none}},
      {"vp9",
       encode::Codec{"VP9", {{"profile-id", "0"}}},
       {3840, 2400},
       30,
       18000000,
       {{3840, 2400}, 30, 18000000, QualityConstraint::none}},
      {"3.1", h264("42e01f"), {1920, 1080}, 30, 18000000, {{1280, 720}, 30, 14000000, limit}},
      {"high 3.1", h264("640c1f"), {1920, 1080}, 45, 18000000, {{1280, 720}, 30, 17500000, limit}},
      {"5.2",
       h264("640c34"),
       {2560, 1440},
       30,
       18000000,
       {{2560, 1440}, 30, 18000000, QualityConstraint::none}},
      {"5.1 at 60",
       h264("640c33"),
       {3840, 2160},
       60,
       18000000,
       {{3840, 2160}, 30, 18000000, limit}},
      {"3.1 slower",
       h264("42e01f"),
       {1280, 720},
       15,
       2500000,
       {{1280, 720}, 15, 2500000, QualityConstraint::none}},
      {"3.1 bitrate only",
       h264("42e01f"),
       {1280, 720},
       30,
       30000000,
       {{1280, 720}, 30, 14000000, limit}},
      {"full chroma",
       h264("f4001f"),
       {3840, 2160},
       60,
       30000000,
       {{3840, 2160}, 60, 30000000, QualityConstraint::none}},
      {"no level", h264(nullptr), {1920, 1080}, 30, 18000000, {{1280, 720}, 30, 14000000, limit}},
      {"bad level", h264("zz"), {1920, 1080}, 30, 18000000, {{1280, 720}, 30, 14000000, limit}},
      {"level 6", h264("640c3c"), {1920, 1080}, 30, 18000000, {{1280, 720}, 30, 17500000, limit}},
      {"lower-case name",
       encode::Codec{"h264", {{"profile-level-id", "42E01F"}}},
       {1920, 1080},
       30,
       18000000,
       {{1280, 720}, 30, 14000000, limit}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveFormat(c.size, c.framerate, c.bitrate, c.codec), c.want) << c.name;
  }
}

TEST(PlanQualityTest, ResolvesAndFitsTheScreen) {
  QualityProfile idle = Profile("auto", QualityState::idle, "");
  auto vp9 = PlanQuality(idle, {3840, 2400}, encode::Codec{"VP9", {}}, {1920, 1080});
  EXPECT_EQ(vp9.Format, (ResolvedFormat{{3840, 2400}, 30, 18000000, QualityConstraint::none}));
  EXPECT_EQ(vp9.Reason, "screen stable");
  EXPECT_EQ(vp9.Streamed, (StreamDimensions{1920, 1080}));

  auto limited = PlanQuality(idle, {1920, 1080}, h264("42e01f"), {2560, 1440});
  EXPECT_EQ(limited.Format,
            (ResolvedFormat{{1280, 720}, 30, 14000000, QualityConstraint::receiverCodecLimit}));
  EXPECT_EQ(limited.Reason, "Limited by this browser's video support");
  EXPECT_EQ(limited.Streamed, (StreamDimensions{1280, 720}));
}

TEST(QualityStatusTest, ExactMessage) {
  QualityStatus s{QualityState::text,
                  "keyboard",
                  14000000,
                  30,
                  1280,
                  720,
                  QualityConstraint::receiverCodecLimit};
  EXPECT_EQ(QualityStatusMessage("auto", s, h264("42E01F")),
            R"({"type":"quality.status","mode":"auto","state":"text","reason":"keyboard",)"
            R"("width":1280,"height":720,"fps":30,"bitrate":14000000,)"
            R"("constraint":"receiver-codec-limit","encoderCodec":"H264",)"
            R"("encoderProfileLevel":"42E01F"})");
  EXPECT_EQ(
      QualityStatusMessage(
          "auto", {QualityState::paused, "viewer hidden", 0, 0, 0, 0, QualityConstraint::none},
          std::nullopt),
      R"({"type":"quality.status","mode":"auto","state":"paused","reason":"viewer hidden",)"
      R"("width":0,"height":0,"fps":0,"bitrate":0,"constraint":"none",)"
      R"("encoderCodec":"unknown","encoderProfileLevel":"unknown"})");
  auto noLevel = json::parse(QualityStatusMessage("safe", s, h264("")));
  EXPECT_EQ(noLevel["encoderProfileLevel"], "unknown");
  auto vp8 = json::parse(QualityStatusMessage("safe", s, encode::Codec{"VP8", {}}));
  EXPECT_EQ(vp8["encoderCodec"], "VP8");
  EXPECT_EQ(vp8["encoderProfileLevel"], "unknown");
  // The mode is the browser's word: broken UTF-8 is replaced, not thrown.
  auto odd = json::parse(QualityStatusMessage("a\xff", s, std::nullopt));
  EXPECT_EQ(odd["mode"], "a\xEF\xBF\xBD");
}

TEST(ParseQualityRequestTest, ReadsModeAndVisibility) {
  struct Case {
    const char* message;
    std::optional<std::string> mode;
    std::optional<bool> visible;
  } cases[] = {
      {R"({"type":"quality","mode":"Safe"})", "safe", std::nullopt},
      {R"({"type":"quality.set","mode":"AUTO","visible":false})", "auto", false},
      {R"({"type":"quality","visible":true})", std::nullopt, true},
      {R"({"type":"quality","mode":3,"visible":"yes"})", std::nullopt, std::nullopt},
      {R"({"type":"quality","mode":"","visible":1})", "", std::nullopt},
      {R"(["mode","safe"])", std::nullopt, std::nullopt},
      {R"("safe")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    QualityRequest r = ParseQualityRequest(json::parse(c.message));
    EXPECT_EQ(r.Mode, c.mode) << c.message;
    EXPECT_EQ(r.Visible, c.visible) << c.message;
  }
}

}  // namespace
}  // namespace tovrin::session
