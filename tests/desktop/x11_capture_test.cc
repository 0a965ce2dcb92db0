// Opening, capture, damage and closing against real X servers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "desktop/desktop.h"
#include "desktop/x11.h"
#include "desktop/x11_draw.h"
#include "rig/process.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using rig::XServer;
using rig::XServerOptions;
using testing::Painter;

std::unique_ptr<Desktop> mustOpen(const std::string& display) {
  auto d = Open(display);
  if (!d) throw std::runtime_error(d.error().Message());
  return std::move(*d);
}

// Blue, green, red of one pixel of a frame.
std::uint32_t pixelAt(const frame::Frame& f, int x, int y) {
  const std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + x * 4;
  return p[2] << 16 | p[1] << 8 | p[0];
}

TEST(X11Open, ReportsWhatXvfbAllows) {
  XServer x(XServerOptions().Size(800, 600));
  auto d = mustOpen(x.display());
  Capabilities caps = d->Capabilities();
  EXPECT_TRUE(caps.Screen);
  EXPECT_TRUE(caps.Input);
  EXPECT_FALSE(caps.Resizable);  // its only output, "screen", is no virtual one
  EXPECT_EQ(caps.Session, SessionKind::x11);
  EXPECT_EQ(caps.Server, "The X.Org Foundation");
  Screen s = d->Screen();
  EXPECT_EQ(s.Width, 800);
  EXPECT_EQ(s.Height, 600);
  EXPECT_EQ(s.Name, "screen");
  EXPECT_FALSE(s.Resized);
}

TEST(X11Open, RefusesWhatItCannotUse) {
  EXPECT_EQ(Open("").error().Message(), "no X display");
  auto refused = Open(":987");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("connect :987: ")) << refused.error().Message();

  XServer x16(XServerOptions().Depth(16));
  auto d = Open(x16.display());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "display " + x16.display() + " uses 16-bit colour; Tovrin needs 24-bit colour");
}

TEST(X11Open, DepthThirtyTwoCaptures) {
  XServer x(XServerOptions().Vnc().Size(640, 480).Depth(32));
  auto d = mustOpen(x.display());
  auto frame = d->Capture();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->Width, 640);
  EXPECT_EQ(frame->Height, 480);
  EXPECT_EQ(d->Capabilities().Server, "TigerVNC");
}

TEST(X11Open, WithoutXtestInputIsRefused) {
  XServer x(XServerOptions().Without("XTEST"));
  auto d = mustOpen(x.display());
  EXPECT_FALSE(d->Capabilities().Input);
  EXPECT_EQ(d->Key("KeyA", true, {}).error().Message(), "no XTEST");
  EXPECT_EQ(d->Button(0, true).error().Message(), "no XTEST");
  EXPECT_EQ(d->Scroll(0, 60).error().Message(), "no XTEST");
  EXPECT_EQ(d->MovePointer(1, 1).error().Message(), "no XTEST");
  d->ReleaseAll();  // nothing to do, nothing fails
}

TEST(X11Close, ClosesOnceAndReportsNone) {
  XServer x;
  auto d = mustOpen(x.display());
  d->Close();
  d->Close();
  EXPECT_EQ(d->Capabilities(), Capabilities{});
  EXPECT_EQ(d->Capabilities().Session, SessionKind::none);
  EXPECT_EQ(d->Capture().error().Message(), "display closed");
  EXPECT_FALSE(d->Pointer());
}

TEST(X11Close, ServerGoneTurnsClosed) {
  XServer x;
  auto d = mustOpen(x.display());
  ASSERT_EQ(d->Capabilities().Session, SessionKind::x11);
  x.Kill();
  // Requests written to the dead server must not end this process (SIGPIPE).
  for (int i = 0; i < 200; ++i) (void)d->MovePointer(i, i);
  // Noticed by the capture reader alone, before any call fails.
  EXPECT_TRUE(rig::Eventually([&] { return d->Capabilities().Session == SessionKind::none; }));
  EXPECT_FALSE(d->Capabilities().Screen);
  EXPECT_EQ(d->Capture().error().Message(), "display closed");
  d->Close();
}

// A reader held up (here in a change callback that does not return) does not hold up the
// desktop's end: the desktop goes, and the reader ends by itself once let go.
TEST(X11Close, LeavesAStuckReaderBehind) {
  XServer x(XServerOptions().Size(320, 240));
  auto d = mustOpen(x.display());
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool letGo = false;
  };
  auto hold = std::make_shared<Hold>();  // the reader may use it after this test's frame
  d->OnChange([hold] {
    std::unique_lock lock(hold->mu);
    ++hold->calls;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->letGo; });
  });
  d->TakeDamage();  // the server tells of damage again once it was taken
  Painter(x.display()).Fill(0, 0, 10, 10, 0xff0000);
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::minutes(1), [&] { return hold->calls > 0; }));
  }
  d.reset();  // returns although the reader is still in the callback
  {
    std::lock_guard lock(hold->mu);
    hold->letGo = true;
  }
  hold->cv.notify_all();
  // Let go, the reader sees its connection's end and tells it once more.
  std::unique_lock lock(hold->mu);
  EXPECT_TRUE(hold->cv.wait_for(lock, std::chrono::minutes(1), [&] { return hold->calls > 1; }));
}

// The same captures over shared memory and over plain requests.
class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  XServerOptions options(int w, int h) {
    XServerOptions o = XServerOptions().Size(w, h);
    if (!GetParam()) o.Without("MIT-SHM");
    return o;
  }
};

TEST_P(X11Capture, ReadsWhatAnotherClientDrew) {
  // 1920 wide: the plain path needs two bands for 1080 rows.
  XServer x(options(1920, 1080));
  auto d = mustOpen(x.display());
  Painter painter(x.display());
  painter.Fill(10, 20, 3, 3, 0x123456);
  painter.Fill(1900, 1070, 2, 2, 0xabcdef);
  auto frame = d->Capture();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->Width, 1920);
  EXPECT_EQ(frame->Height, 1080);
  EXPECT_EQ(frame->Stride, 1920 * 4);
  EXPECT_EQ(frame->Pix.size(), 1920u * 1080 * 4);
  EXPECT_EQ(pixelAt(*frame, 11, 21), 0x123456u);
  EXPECT_EQ(pixelAt(*frame, 1901, 1071), 0xabcdefu);
  EXPECT_EQ(pixelAt(*frame, 5, 5), 0u);
}

TEST_P(X11Capture, FollowsTheScreenSize) {
  XServerOptions o = options(1280, 720);
  o.kind = XServerOptions::Xvnc;
  XServer x(o);
  auto d = mustOpen(x.display());
  ASSERT_EQ(d->Capture()->Width, 1280);
  auto grow = rig::RunProcess({"xrandr", "-s", "1920x1080"}, {x.DisplayEnv()});
  ASSERT_EQ(grow.status, 0) << grow.err;
  auto big = d->Capture();
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Width, 1920);
  EXPECT_EQ(big->Height, 1080);
  EXPECT_EQ(d->Screen().Width, 1920);
  ASSERT_EQ(rig::RunProcess({"xrandr", "-s", "1280x720"}, {x.DisplayEnv()}).status, 0);
  auto small = d->Capture();
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->Width, 1280);
  EXPECT_EQ(small->Pix.size(), 1280u * 720 * 4);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "Plain"; });

TEST(X11Damage, CountsChangesBetweenCalls) {
  XServer x(XServerOptions().Size(1920, 1080));
  auto d = mustOpen(x.display());
  // A new damage object reports the whole screen once.
  ASSERT_TRUE(rig::Eventually([&] { return d->TakeDamage() == 1.0; }));
  EXPECT_EQ(d->TakeDamage(), 0.0);
  EXPECT_EQ(d->TakeDamage(), 0.0);

  Painter painter(x.display());
  painter.Fill(500, 500, 1, 1, 0xffffff);
  double share = 0;
  ASSERT_TRUE(rig::Eventually([&] { return (share = d->TakeDamage()) != 0; }));
  EXPECT_EQ(share, 0.000001);  // one pixel's share is smaller, but a change is never 0
  EXPECT_EQ(d->TakeDamage(), 0.0);

  // After the subtraction the server reports the next change again.
  painter.Fill(0, 0, 960, 1080, 0x00ff00);
  ASSERT_TRUE(rig::Eventually([&] { return (share = d->TakeDamage()) != 0; }));
  EXPECT_DOUBLE_EQ(share, 0.5);
}

TEST(X11Damage, WithoutDamageEverythingChanged) {
  XServer x(XServerOptions().Size(320, 240).Without("DAMAGE"));
  auto d = mustOpen(x.display());
  EXPECT_EQ(d->TakeDamage(), 1.0);
  EXPECT_EQ(d->TakeDamage(), 1.0);
  EXPECT_TRUE(d->Capture());
  EXPECT_FALSE(d->OnChange([] {}));  // it cannot tell of changes
}

TEST(X11Damage, TellsOfChangesMovesAndItsEnd) {
  std::atomic<int> told{0}, second{0};  // outlive the desktop, whose reader calls back
  XServer x(XServerOptions().Size(320, 240));
  auto d = mustOpen(x.display());
  ASSERT_TRUE(d->OnChange([&] { ++told; }));
  ASSERT_TRUE(rig::Eventually([&] { return d->TakeDamage() == 1.0; }));  // the first report

  told = 0;
  Painter(x.display()).Fill(10, 10, 4, 4, 0xffffff);
  EXPECT_TRUE(rig::Eventually([&] { return told > 0; })) << "drawing";
  told = 0;
  ASSERT_TRUE(d->MovePointer(20, 20));
  EXPECT_GT(told, 0) << "moving the pointer";
  told = 0;
  ASSERT_TRUE(d->OnChange([&] { ++second; }));  // replaces the first
  x.Kill();
  EXPECT_TRUE(rig::Eventually([&] { return second > 0; })) << "the server's end";
  EXPECT_EQ(told, 0);
  d->Close();
}

TEST(X11Pointer, TellsOfMotionByAnyHandWhileWatched) {
  std::atomic<int> told{0}, second{0};  // outlive the desktop, whose reader calls back
  XServer x(XServerOptions().Size(320, 240));
  auto d = mustOpen(x.display());
  ASSERT_TRUE(d->OnPointerMotion([&] { ++told; }));
  struct Move {
    const char* by;
    std::function<void()> move;
  };
  const Move moves[] = {
      {"another client, as the person at the computer",
       [&] {
         auto r = rig::RunProcess({"xdotool", "mousemove", "30", "40"}, {x.DisplayEnv()});
         ASSERT_EQ(r.status, 0) << r.err;
       }},
      {"this desktop's own input", [&] { ASSERT_TRUE(d->MovePointer(50, 60)); }},
  };
  for (const auto& m : moves) {
    told = 0;
    m.move();
    EXPECT_TRUE(rig::Eventually([&] { return told > 0; })) << m.by;
  }

  // After the watch ended, a new one is told again, and the old one no more.
  ASSERT_TRUE(d->OnPointerMotion(nullptr));
  ASSERT_TRUE(d->OnPointerMotion([&] { ++second; }));
  told = 0;
  ASSERT_TRUE(d->MovePointer(70, 80));
  EXPECT_TRUE(rig::Eventually([&] { return second > 0; }));
  EXPECT_EQ(told, 0);
  d->Close();
}

TEST(X11Damage, UnitesRectanglesIntoOneBox) {
  DamageBox box;
  EXPECT_TRUE(box.empty());
  box.add(10, 10, 5, 5);
  box.add(100, 200, 10, 10);
  EXPECT_EQ(box.x1, 10);
  EXPECT_EQ(box.y1, 10);
  EXPECT_EQ(box.x2, 110);
  EXPECT_EQ(box.y2, 210);
  box = {};
  box.add(-5, 3, 2, 2);  // signed positions are kept
  EXPECT_EQ(box.x1, -5);
  EXPECT_EQ(box.x2, -3);
}

TEST(X11ServerName, FromOutputThenVendor) {
  struct Case {
    std::string vendor, output, want;
  } cases[] = {
      {"The X.Org Foundation", "VNC-0", "TigerVNC"},
      {"v", "DUMMY0", "Xorg dummy display"},
      {"v", "rdp0", "xrdp"},
      {"v", "Virtual-1", "Xorg virtual display"},
      {"The X.Org Foundation", "eDP-1", "The X.Org Foundation"},
      {"", "eDP-1", "X server"},
      {"", "", "X server"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverName(c.vendor, c.output), c.want) << c.output;
}

}  // namespace
}  // namespace tovrin::desktop
