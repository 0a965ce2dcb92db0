// The cursor relay with a desktop whose pointer and cursor the test sets, channels that
// record what was sent, and the test's own loop and clock.
#include "session/cursor_relay.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"

namespace tovrin::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

desktop::Cursor cursorImage(std::uint64_t serial, int side) {
  desktop::Cursor c;
  c.Serial = serial;
  c.Width = c.Height = side;
  c.Pixels.assign(static_cast<std::size_t>(side) * side, 0xff000000u | serial);
  return c;
}

class CursorRelayTest : public ::testing::Test {
 protected:
  CursorRelayTest() {
    CursorRelay::Seams seams;
    seams.screen = [this] { return screen; };
    seams.latestSeq = [this] { return latest; };
    seams.every = [this](std::chrono::nanoseconds d, std::function<void()> f) {
      return loop.Every(std::chrono::duration_cast<base::Loop::Duration>(d), std::move(f));
    };
    seams.now = [this] { return now; };
    relay = std::make_unique<CursorRelay>(desktop, channels, std::move(seams));
  }

  std::vector<json> positions() const { return channels.Of(Channel::cursor, "cursor"); }
  std::vector<json> shapes() const { return channels.Of(Channel::control, "cursor.shape"); }

  rig::FakeLoop loop;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  RecordingChannels channels;
  desktop::Screen screen{640, 480, "", false};
  std::int64_t latest = 0;
  CursorRelay::Clock::time_point now{};
  std::unique_ptr<CursorRelay> relay;
};

TEST_F(CursorRelayTest, PositionsAreFractionsOfTheScreen) {
  struct Case {
    const char* name;
    std::optional<desktop::Point> pointer;
    int width, height;
    std::optional<json> sent;  // x, y and visible; nothing when no message goes
  } cases[] = {
      {"inside", desktop::Point{320, 120}, 640, 480, json{0.5, 0.25, true}},
      {"top left", desktop::Point{0, 0}, 640, 480, json{0.0, 0.0, true}},
      {"past the right edge", desktop::Point{640, 100}, 640, 480, json{1.0, 100.0 / 480, false}},
      {"above", desktop::Point{10, -5}, 640, 480, json{10.0 / 640, 0.0, false}},
      {"unknown", std::nullopt, 640, 480, json{0.0, 0.0, false}},
      {"no screen yet", desktop::Point{1, 1}, 0, 0, std::nullopt},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->pointer = c.pointer;
    screen = {c.width, c.height, "", false};
    const std::size_t before = positions().size();
    relay->Send(++seq);
    if (!c.sent) {
      EXPECT_EQ(positions().size(), before);
      continue;
    }
    ASSERT_EQ(positions().size(), before + 1);
    json p = positions().back();
    EXPECT_EQ(p["seq"], seq);
    EXPECT_EQ((json{p["x"], p["y"], p["visible"]}), *c.sent);
    EXPECT_TRUE(p["heartbeat"].is_number());
  }
  // Nothing without the cursor channel.
  channels.open.erase(Channel::cursor);
  relay->Send(++seq);
  EXPECT_EQ(positions().size(), 5u);
}

TEST_F(CursorRelayTest, TheTickerRepeatsTheNewestSequenceUntilStopped) {
  latest = 7;
  relay->Start();
  ASSERT_EQ(positions().size(), 1u);  // at once
  latest = 9;
  loop.Advance(250ms);
  loop.Advance(250ms);
  ASSERT_EQ(positions().size(), 3u);
  EXPECT_EQ(positions().back()["seq"], 9);
  relay->Start();  // one ticker only
  loop.Advance(250ms);
  EXPECT_EQ(positions().size(), 4u);
  relay->Stop();
  EXPECT_EQ(loop.Timers(), 0u);
  loop.Advance(1s);
  EXPECT_EQ(positions().size(), 4u);
}

TEST_F(CursorRelayTest, AnImageGoesOnceEachTimeItChangesWhenTheBrowserTakesImages) {
  desktop->cursor = cursorImage(1, 16);
  relay->Send(1);
  EXPECT_TRUE(shapes().empty());  // not asked for

  relay->SetShapes(true);
  relay->Send(2);
  ASSERT_EQ(shapes().size(), 1u);
  now += 100ms;
  relay->Send(3);
  EXPECT_EQ(shapes().size(), 1u);  // unchanged

  // A change is seen at most every 100 ms.
  desktop->cursor = cursorImage(2, 16);
  now += 50ms;
  relay->Send(4);
  EXPECT_EQ(shapes().size(), 1u);
  now += 50ms;
  relay->Send(5);
  ASSERT_EQ(shapes().size(), 2u);
  EXPECT_NE(shapes()[0]["id"], shapes()[1]["id"]);

  // A new screen geometry, or the browser asking again, sends the same image again.
  now += 100ms;
  relay->ScreenChanged();
  relay->Send(6);
  now += 100ms;
  relay->SetShapes(true);
  relay->Send(7);
  EXPECT_EQ(shapes().size(), 4u);

  // An image that cannot be sent is not tried again until it changes.
  desktop->cursor = cursorImage(3, 200);
  now += 100ms;
  relay->Send(8);
  EXPECT_EQ(shapes().size(), 4u);
  desktop->cursor = cursorImage(4, 16);
  now += 100ms;
  relay->Send(9);
  EXPECT_EQ(shapes().size(), 5u);
}

}  // namespace
}  // namespace tovrin::session
