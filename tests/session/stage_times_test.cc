// The media debug report of where a frame's time went, on a clock the test moves.
#include "session/stage_times.h"

#include <gtest/gtest.h>

#include "session/frame_encoder.h"

namespace tovrin::session {
namespace {

using std::chrono::milliseconds;

TEST(StageTimesTest, ReportsEveryTwoSecondsPerFrameAndStartsOver) {
  StageTimes times;
  const auto t0 = StageTimes::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(times.Report(t0, 1920, 1080, 8000000), std::nullopt);  // begins the period
  for (int i = 0; i < 50; ++i) {
    times.AddCapture(milliseconds(2));
    times.AddScale(milliseconds(4));
    times.AddEncode(milliseconds(6));
    times.AddSend(milliseconds(1), 25000);
  }
  EXPECT_EQ(times.Report(t0 + milliseconds(1999), 1920, 1080, 8000000), std::nullopt);
  EXPECT_EQ(times.Report(t0 + milliseconds(2500), 1280, 720, 12500000),
            "media: 20.0 fps 1280x720, 4.0 Mbps sent (estimate 12.5); per frame capture 2.0 ms, "
            "scale 4.0 ms, encode 6.0 ms, send 1.0 ms");
  // The next period counts only its own frames.
  times.AddEncode(milliseconds(3));
  EXPECT_EQ(times.Report(t0 + milliseconds(4000), 1280, 720, 12500000), std::nullopt);
  EXPECT_EQ(times.Report(t0 + milliseconds(4500), 1280, 720, 300000),
            "media: 0.5 fps 1280x720, 0.0 Mbps sent (estimate 0.3); per frame capture 0.0 ms, "
            "scale 0.0 ms, encode 3.0 ms, send 0.0 ms");
}

TEST(BoundLineTest, NamesTheCodecItsParametersAndPayloadType) {
  struct Case {
    std::string mime;
    std::map<std::string, std::string> parameters;
    int payloadType;
    std::string want;
  } cases[] = {
      {"video/VP9",
       {{"profile-id", "0"}},
       98,
       "video bound to video/VP9 profile-id=0 (payload type 98)"},
      {"video/VP8", {}, 96, "video bound to video/VP8  (payload type 96)"},
      {"video/H264",
       {{"profile-level-id", "42e01f"},
        {"packetization-mode", "1"},
        {"level-asymmetry-allowed", "1"}},
       102,
       "video bound to video/H264 "
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f (payload type 102)"},
  };
  for (const auto& c : cases) EXPECT_EQ(boundLine(c.mime, c.parameters, c.payloadType), c.want);
}

}  // namespace
}  // namespace tovrin::session
