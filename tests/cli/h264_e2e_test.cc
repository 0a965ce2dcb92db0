// H.264 from the GPU encoder to a real browser: an agent on a computer whose NVIDIA driver
// is the tests' stand-in (found on the loader's path; it encodes for real with openh264)
// offers only H.264, headless Chromium answers with Constrained Baseline and decodes the
// screen at its size.
#include <gtest/gtest.h>

#include "rig/viewer_world_suite.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 480;

class H264EndToEndTest : public rig::ViewerWorldSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpWorld(kWidth, kHeight, {"LD_LIBRARY_PATH=" STANDIN_DRIVER_DIR});
  }
};

TEST_F(H264EndToEndTest, BrowserDecodesConstrainedBaselineFromTheGPUEncoder) {
  // The person at the browser prefers H.264; among the variants offered, this browser's
  // first that matches is Constrained Baseline.
  ASSERT_TRUE(world->Eval("localStorage.setItem('tovrin.codec', 'h264')").value("ok", false));
  ASSERT_TRUE(world->OpenViewer())
      << world->Eval("JSON.stringify(window.tovrinViewer)") << world->AgentLog();
  EXPECT_TRUE(
      world->Until("window.tovrinViewer.stats().then(s => s.framesDecoded > 2 && "
                   "s.codec.toLowerCase() === 'video/h264' && s.frameWidth === 640 && "
                   "s.frameHeight === 480)",
                   20s))
      << world->Eval("window.tovrinViewer.stats()") << world->AgentLog();
  std::string log = world->AgentLog();
  EXPECT_NE(log.find("answer selected H264"), std::string::npos) << log;
  EXPECT_NE(log.find("packetization-mode:1"), std::string::npos) << log;
  EXPECT_NE(log.find("profile-level-id:42e0"), std::string::npos) << log;
  EXPECT_EQ(log.find("no NVIDIA encoder"), std::string::npos) << log;
  // The picture is the screen's colour (green), through the stand-in's real encoding.
  EXPECT_TRUE(rig::Eventually([&] {
    return rig::NearColour(world->Pixel(100, 100), {0, 255, 0});
  })) << nlohmann::json(world->Pixel(100, 100)).dump();
}

}  // namespace
}  // namespace tovrin::cli
