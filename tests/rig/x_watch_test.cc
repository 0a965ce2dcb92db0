// The display watch itself, against input another program (xdotool) injects and a
// clipboard another program (xclip) owns.
#include "rig/x_watch.h"

#include <gtest/gtest.h>

#include "rig/xserver.h"

namespace tovrin::rig {
namespace {

using Presses = std::vector<std::string>;

class XWatchTest : public ::testing::Test {
 protected:
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {x_.DisplayEnv()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  XServer x_{XServerOptions().Size(640, 480)};
  XInputWatch watch_{x_.display()};
};

TEST_F(XWatchTest, SeesKeysWithTheirModifiersAndButtonsWhereThePointerIs) {
  auto mark = watch_.Mark();
  xdotool({"keydown", "shift", "key", "a", "keyup", "shift"});
  ASSERT_TRUE(watch_.WaitForPress(mark, "kr50"));
  EXPECT_EQ(watch_.PressesSince(mark), (Presses{"kp50", "kp38", "kr38", "kr50"}));
  auto events = watch_.Since(mark);
  EXPECT_EQ(events[1].modifiers & kShiftMask, kShiftMask);
  EXPECT_EQ(events[0].modifiers & kShiftMask, 0u);

  xdotool({"mousemove", "123", "45"});
  EXPECT_TRUE(Eventually([&] { return watch_.Pointer() == std::pair(123, 45); }));
  mark = watch_.Mark();
  xdotool({"click", "3"});
  xdotool({"click", "5"});
  ASSERT_TRUE(watch_.WaitForPress(mark, "br5"));
  EXPECT_EQ(watch_.PressesSince(mark), (Presses{"bp3", "br3", "bp5", "br5"}));
  EXPECT_EQ(watch_.Since(mark)[0].x, 123);
  EXPECT_EQ(watch_.Since(mark)[0].y, 45);
}

TEST_F(XWatchTest, OwnsAndReadsTheClipboard) {
  EXPECT_EQ(ClipboardText(x_.display()), std::nullopt);
  ClipboardOwner owner(x_.display(), "copied ✓");
  EXPECT_TRUE(Eventually([&] { return ClipboardText(x_.display()) == "copied ✓"; }));
}

}  // namespace
}  // namespace tovrin::rig
