// Injected input as the X server reports it to another client (XInput 2 on the root window).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/desktop.h"
#include "desktop/x11.h"
#include "desktop/x11_keys.h"
#include "rig/x_watch.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using rig::XServer;
using Events = std::vector<std::string>;

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<XServer>(rig::XServerOptions().Size(640, 480));
    auto d = Open(x_->display());
    ASSERT_TRUE(d) << d.error().Message();
    d_ = std::move(*d);
    watch_ = std::make_unique<rig::InputBatches>(
        x_->display(), [this](int x, int y) { EXPECT_TRUE(d_->MovePointer(x, y).ok()); });
  }
  std::unique_ptr<XServer> x_;
  std::unique_ptr<Desktop> d_;
  std::unique_ptr<rig::InputBatches> watch_;
};

const Modifiers kCtrl{.Present = true, .Ctrl = true, .Alt = false, .Shift = false, .Meta = false};
const Modifiers kShift{.Present = true, .Ctrl = false, .Alt = false, .Shift = true, .Meta = false};

TEST_F(X11Input, KeySyncsModifiersForOnePress) {
  ASSERT_TRUE(d_->Key("KeyA", true, kCtrl));
  EXPECT_EQ(watch_->Next(), (Events{"kp37", "kp38", "kr37"}));
  ASSERT_TRUE(d_->Key("KeyA", false, kCtrl));
  EXPECT_EQ(watch_->Next(), (Events{"kr38"}));

  // A modifier key itself gets no extra press; once held, it is not pressed again.
  ASSERT_TRUE(d_->Key("ShiftLeft", true, kShift));
  EXPECT_EQ(watch_->Next(), (Events{"kp50"}));
  ASSERT_TRUE(d_->Key("KeyA", true, kShift));
  EXPECT_EQ(watch_->Next(), (Events{"kp38"}));
  // Auto-repeat presses reach the server too.
  ASSERT_TRUE(d_->Key("KeyA", true, kShift));
  EXPECT_EQ(watch_->Next(), (Events{"kp38"}));

  // Without modifier state nothing is synced.
  ASSERT_TRUE(d_->Key(
      "KeyB", true,
      Modifiers{.Present = false, .Ctrl = true, .Alt = true, .Shift = false, .Meta = true}));
  EXPECT_EQ(watch_->Next(), (Events{"kp56"}));
}

TEST_F(X11Input, DropsWhatItCannotPlace) {
  EXPECT_TRUE(d_->Key("NoSuchKey", true, kCtrl));
  EXPECT_TRUE(d_->Key("KeyC", false, {}));  // never pressed here
  EXPECT_TRUE(d_->Scroll(NAN, INFINITY));
  EXPECT_EQ(watch_->Next(), Events{});
  // Two names of one key: what one pressed, the other releases.
  ASSERT_TRUE(d_->Key("OSLeft", true, {}));
  ASSERT_TRUE(d_->Key("MetaLeft", false, {}));
  EXPECT_EQ(watch_->Next(), (Events{"kp133", "kr133"}));
}

TEST_F(X11Input, ButtonsByBrowserIndex) {
  for (auto [index, button] : {std::pair{0, 1}, {1, 2}, {2, 3}, {4, 1}}) {
    ASSERT_TRUE(d_->Button(index, true));
    ASSERT_TRUE(d_->Button(index, false));
    std::string b = std::to_string(button);
    EXPECT_EQ(watch_->Next(), (Events{"bp" + b, "br" + b})) << index;
  }
}

TEST_F(X11Input, ScrollAccumulatesWheelClicks) {
  auto clicks = [](int button, int n) {
    Events e;
    for (int i = 0; i < n; ++i) {
      e.push_back("bp" + std::to_string(button));
      e.push_back("br" + std::to_string(button));
    }
    return e;
  };
  ASSERT_TRUE(d_->Scroll(0, 30));
  EXPECT_EQ(watch_->Next(), Events{});
  ASSERT_TRUE(d_->Scroll(0, 30));
  EXPECT_EQ(watch_->Next(), clicks(5, 1));
  ASSERT_TRUE(d_->Scroll(0, 10000));  // clamped to 600
  EXPECT_EQ(watch_->Next(), clicks(5, 10));
  ASSERT_TRUE(d_->Scroll(0, -60));
  EXPECT_EQ(watch_->Next(), clicks(4, 1));
  ASSERT_TRUE(d_->Scroll(-130, 0));
  EXPECT_EQ(watch_->Next(), clicks(6, 2));
  ASSERT_TRUE(d_->Scroll(70, 0));  // -10 was left over
  EXPECT_EQ(watch_->Next(), clicks(7, 1));
}

TEST_F(X11Input, ReleaseAllLetsGoOfEverything) {
  ASSERT_TRUE(d_->Key("KeyA", true, {}));
  ASSERT_TRUE(d_->Key("ShiftLeft", true, {}));
  ASSERT_TRUE(d_->Button(0, true));
  ASSERT_TRUE(d_->Scroll(0, 30));
  EXPECT_EQ(watch_->Next(), (Events{"kp38", "kp50", "bp1"}));
  d_->ReleaseAll();
  Events released = watch_->Next().value_or(Events{"no end mark"});
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Events{"br1", "kr38", "kr50"}));
  // The scroll remainder went too, and released keys are no longer held.
  ASSERT_TRUE(d_->Scroll(0, 30));
  ASSERT_TRUE(d_->Key("KeyA", false, {}));
  EXPECT_EQ(watch_->Next(), Events{});
}

TEST_F(X11Input, PointerAndCursorAsTheServerSeesThem) {
  ASSERT_TRUE(d_->MovePointer(123, 234));
  std::optional<Point> p;
  ASSERT_TRUE(rig::Eventually([&] { return (p = d_->Pointer()) && p->X == 123; }));
  EXPECT_EQ(p->Y, 234);

  auto cursor = d_->Cursor();
  ASSERT_TRUE(cursor);
  EXPECT_GT(cursor->Width, 0);
  EXPECT_EQ(cursor->Pixels.size(), static_cast<std::size_t>(cursor->Width * cursor->Height));
  auto again = d_->Cursor();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Serial, cursor->Serial);
  EXPECT_EQ(again->Pixels, cursor->Pixels);
  d_->WakeScreen();  // nothing to observe on Xvfb, but the connection must stay usable
  EXPECT_TRUE(d_->Pointer());
}

TEST(X11Keys, TableAsDefined) {
  EXPECT_EQ(keyTableSize(), 165u);
  struct Case {
    const char* code;
    int number;
  } cases[] = {{"Escape", 1},
               {"KeyA", 30},
               {"NumpadDecimal", 83},
               {"Lang5", 85},
               {"AltRight", 100},
               {"Home", 102},
               {"Delete", 111},
               {"NumpadEqual", 117},
               {"Pause", 119},
               {"MetaLeft", 125},
               {"OSLeft", 125},
               {"OSRight", 126},
               {"Help", 138},
               {"LaunchApp2", 140},
               {"LaunchApp1", 144},
               {"BrowserFavorites", 156},
               {"BrowserForward", 159},
               {"Eject", 161},
               {"MediaStop", 166},
               {"BrowserRefresh", 173},
               {"NumpadParenRight", 180},
               {"F13", 183},
               {"F24", 194},
               {"BrowserSearch", 217}};
  for (const Case& c : cases) EXPECT_EQ(keyNumber(c.code), c.number) << c.code;
  EXPECT_FALSE(keyNumber("keya"));
  EXPECT_FALSE(keyNumber(""));
}

TEST(X11Cursor, Unpremultiplies) {
  struct Case {
    std::uint32_t in, want;
  } cases[] = {
      {0x80404040, 0x807f7f7f},  // alpha 128: 64 becomes 127
      {0x00112233, 0x00112233},  // fully transparent stays
      {0xff112233, 0xff112233},  // opaque stays
      {0x10ff2008, 0x10ffff7f},  // alpha 16: channels above it clamp to 255, 8 becomes 127
  };
  for (const Case& c : cases) EXPECT_EQ(unpremultiply(c.in), c.want) << std::hex << c.in;
}

}  // namespace
}  // namespace tovrin::desktop
