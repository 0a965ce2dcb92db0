// Display resizing on Xvnc, whose single output VNC-0 may be resized.
#include "desktop/x11_randr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "desktop/desktop.h"
#include "rig/process.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using rig::XServer;

class X11Randr : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<XServer>(rig::XServerOptions().Vnc().Size(1024, 768));
    auto d = Open(x_->display());
    ASSERT_TRUE(d) << d.error().Message();
    d_ = std::move(*d);
  }

  // The resize, with the desktop's reason when it fails.
  ::testing::AssertionResult resize(int width, int height) {
    auto s = d_->Resize(width, height);
    if (s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << width << "x" << height << ": " << s.error().Message();
  }

  std::string xrandr() {
    auto r = rig::RunProcess({"xrandr", "--verbose"}, {x_->DisplayEnv()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  int countModes(const std::string& name) {
    std::string out = xrandr();
    int n = 0;
    for (std::size_t at = 0; (at = out.find("  " + name + " ", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }
  // A mode's three lines in xrandr --verbose, runs of blanks squeezed to one.
  std::string modeBlock(const std::string& name) {
    std::istringstream in(xrandr());
    std::string line, block;
    int left = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("  " + name + " ")) left = 3;
      if (left > 0 && left--) block += line + "\n";
    }
    std::istringstream words(block);
    std::string word, squeezed = " ";
    while (words >> word) squeezed += word + " ";
    return squeezed;
  }
  void expectSize(int w, int h) {
    auto frame = d_->Capture();
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->Width, w);
    EXPECT_EQ(frame->Height, h);
    EXPECT_NE(xrandr().find("current " + std::to_string(w) + " x " + std::to_string(h)),
              std::string::npos);
  }

  std::unique_ptr<XServer> x_;
  std::unique_ptr<Desktop> d_;
};

TEST_F(X11Randr, VncOutputIsResizable) {
  Capabilities caps = d_->Capabilities();
  EXPECT_TRUE(caps.Resizable);
  EXPECT_EQ(caps.Server, "TigerVNC");
  EXPECT_EQ(d_->Screen().Name, "VNC-0");
  EXPECT_TRUE(d_->RestoreSize());  // nothing changed, nothing to do
  EXPECT_EQ(countModes("1024x768"), 1);
}

TEST_F(X11Randr, CreatesModeWithReducedBlanking) {
  ASSERT_TRUE(resize(1366, 768));
  Screen s = d_->Screen();
  EXPECT_EQ(s.Width, 1366);
  EXPECT_EQ(s.Height, 768);
  EXPECT_TRUE(s.Resized);
  expectSize(1366, 768);

  // Dot clock (1366+160) x (768+23) x 60 = 72423960 Hz, +HSync -VSync.
  std::string block = modeBlock("1366x768_tovrin");
  EXPECT_NE(block.find(" 72.424MHz +HSync -VSync "), std::string::npos) << block;
  EXPECT_NE(block.find(" h: width 1366 start 1414 end 1446 total 1526 skew 0 "), std::string::npos)
      << block;
  EXPECT_NE(block.find(" v: height 768 start 771 end 777 total 791 "), std::string::npos) << block;
  EXPECT_EQ(countModes("1366x768_tovrin"), 1);

  // A size the server already knows needs no new mode; the created one is reused.
  ASSERT_TRUE(resize(1920, 1080));
  expectSize(1920, 1080);
  EXPECT_EQ(countModes("1920x1080_tovrin"), 0);
  ASSERT_TRUE(resize(1366, 768));
  expectSize(1366, 768);
  EXPECT_EQ(countModes("1366x768_tovrin"), 1);
}

TEST_F(X11Randr, RestoreBringsBackTheLayout) {
  ASSERT_TRUE(resize(1366, 768));
  ASSERT_TRUE(resize(2000, 1200));  // grows past the first
  expectSize(2000, 1200);
  ASSERT_TRUE(resize(700, 500));  // shrinks below the original
  expectSize(700, 500);
  ASSERT_TRUE(d_->RestoreSize());
  EXPECT_FALSE(d_->Screen().Resized);
  EXPECT_EQ(d_->Screen().Width, 1024);
  expectSize(1024, 768);
  std::string out = xrandr();
  EXPECT_EQ(out.find("_tovrin"), std::string::npos) << out;
  EXPECT_NE(out.find("VNC-0 connected 1024x768+0+0"), std::string::npos) << out;
}

// Another program resizes the display: the desktop learns the size from the server's notice,
// without a capture to ask, and its captures take the new size, smaller and larger.
TEST_F(X11Randr, FollowsAResizeMadeByAnotherProgram) {
  auto other = Open(x_->display());
  ASSERT_TRUE(other) << other.error().Message();
  for (auto [w, h] : {std::pair{800, 600}, std::pair{1600, 1000}}) {
    ASSERT_TRUE((*other)->Resize(w, h));
    EXPECT_TRUE(rig::Eventually([&] {
      Screen s = d_->Screen();
      return s.Width == w && s.Height == h;
    })) << w
        << "x" << h;
    expectSize(w, h);
  }
}

TEST_F(X11Randr, CloseRestores) {
  ASSERT_TRUE(resize(1500, 900));
  d_->Close();
  std::string out = xrandr();
  EXPECT_NE(out.find("current 1024 x 768"), std::string::npos) << out;
  EXPECT_EQ(out.find("_tovrin"), std::string::npos) << out;
}

// A run killed in a matched session leaves its modes behind; the next one to open the
// display removes those nobody shows, and leaves the one shown.
TEST_F(X11Randr, ModesLeftByAKilledRunGoUnlessShown) {
  d_.reset();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    auto r = rig::RunProcess(args, {x_->DisplayEnv()});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (const char* name : {"800x600_tovrin", "640x480_tovrin"}) {
    run({"--newmode", name, "38.25", "800", "832", "912", "1024", "600", "603", "607", "624"});
    run({"--addmode", "VNC-0", name});
  }
  run({"--output", "VNC-0", "--mode", "640x480_tovrin"});
  ASSERT_EQ(countModes("800x600_tovrin"), 1);

  auto d = Open(x_->display());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(countModes("800x600_tovrin"), 0) << xrandr();
  EXPECT_EQ(countModes("640x480_tovrin"), 1) << xrandr();
  EXPECT_EQ(countModes("1024x768"), 1);
}

TEST_F(X11Randr, RefusesSizesOutsideTheScreenRange) {
  constexpr int kMaxInt = std::numeric_limits<int>::max(),
                kMinInt = std::numeric_limits<int>::min();
  struct Case {
    int width, height;
  } cases[] = {
      {0, 768},      {1024, 0},    {-5, 100},        {31, 768},          {1024, 31},   {32769, 768},
      {1024, 32769}, {65536, 768}, {100000, 100000}, {kMaxInt, kMaxInt}, {kMinInt, 5},
  };
  for (const Case& c : cases) {
    auto s = d_->Resize(c.width, c.height);
    ASSERT_FALSE(s) << c.width << "x" << c.height;
    EXPECT_EQ(s.error().Message(),
              fmt::format("size {}x{} is outside what the display allows (32x32 to 32768x32768)",
                          c.width, c.height));
    EXPECT_FALSE(d_->Screen().Resized);
    EXPECT_EQ(d_->Screen().Width, 1024);
  }
  expectSize(1024, 768);
  std::string out = xrandr();
  EXPECT_EQ(out.find("_tovrin"), std::string::npos) << out;

  // The edges themselves are sizes the display takes.
  ASSERT_TRUE(resize(32, 32));
  expectSize(32, 32);
  ASSERT_TRUE(d_->RestoreSize());
  expectSize(1024, 768);
}

TEST(X11RandrFixed, XvfbIsNotResized) {
  XServer x(rig::XServerOptions().Size(640, 480));
  auto d = Open(x.display());
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)->Capabilities().Resizable);
  EXPECT_EQ((*d)->Resize(800, 600).error().Message(), "this display can't be resized");
  EXPECT_TRUE((*d)->RestoreSize());
  EXPECT_EQ((*d)->Screen().Width, 640);
}

TEST(X11RandrTiming, ModeForSize) {
  xcb_randr_mode_info_t m = modeTiming(1366, 768);
  EXPECT_EQ(m.width, 1366);
  EXPECT_EQ(m.height, 768);
  EXPECT_EQ(m.dot_clock, 1526u * 791 * 60);
  EXPECT_EQ(m.hsync_start, 1414);
  EXPECT_EQ(m.hsync_end, 1446);
  EXPECT_EQ(m.htotal, 1526);
  EXPECT_EQ(m.vsync_start, 771);
  EXPECT_EQ(m.vsync_end, 777);
  EXPECT_EQ(m.vtotal, 791);
  EXPECT_EQ(m.name_len, std::string("1366x768_tovrin").size());
  EXPECT_EQ(m.mode_flags, 9u);
  // Large sizes: past INT_MAX the clock still counts, past UINT32_MAX it stays at the most
  // the field holds.
  EXPECT_EQ(modeTiming(6000, 6000).dot_clock, 6160u * 6023 * 60);
  EXPECT_EQ(modeTiming(8192, 8192).dot_clock, 8352u * 8215 * 60);
  EXPECT_EQ(modeTiming(32768, 32768).dot_clock, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(modeTiming(32768, 32768).htotal, 32928);
  EXPECT_EQ(millimetres(1920), 508u);
  EXPECT_EQ(millimetres(1366), 361u);  // 361.4 truncated
}

}  // namespace
}  // namespace tovrin::desktop
