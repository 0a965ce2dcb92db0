// The input relay with a desktop that records what it was asked and channels that record
// the acknowledgements.
#include "session/input_relay.h"

#include <gtest/gtest.h>

#include <cmath>

#include "part_fakes.h"

namespace tovrin::session {
namespace {

using nlohmann::json;
using Done = std::vector<std::string>;

PointerMessage pointer(const char* kind, double seq, std::optional<double> x,
                       std::optional<double> y, std::optional<double> button = std::nullopt) {
  PointerMessage m;
  m.Kind = kind;
  m.Seq = seq;
  m.X = x;
  m.Y = y;
  m.Button = button;
  return m;
}

class InputRelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<InputRelay> relay(bool input) {
    InputRelay::Seams seams;
    seams.screen = [] { return desktop::Screen{640, 480, "", false}; };
    seams.pointed = [this](std::int64_t seq) { pointed.push_back(seq); };
    seams.text = [this](const char* reason) { activity.push_back(std::string("text ") + reason); };
    seams.motion = [this](const char* reason) {
      activity.push_back(std::string("motion ") + reason);
    };
    return std::make_unique<InputRelay>(desktop, channels, input, std::move(seams));
  }
  std::vector<json> acks() const { return channels.Of(Channel::control, "input-ack"); }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  RecordingChannels channels;
  std::vector<std::int64_t> pointed;
  std::vector<std::string> activity;
};

TEST_F(InputRelayTest, PointerMessagesPassTheGateInOrder) {
  auto input = relay(true);
  struct Step {
    const char* what;
    PointerMessage message;
    Done done;
  } steps[] = {
      {"a move", pointer("move", 5, 0.5, 0.5), {"move 320,240"}},
      {"an older move comes late", pointer("move", 4, 0.1, 0.1), {}},
      {"a press older than the newest move counts",
       pointer("down", 3, 0.25, 0.25, 0),
       {"move 160,120", "button 0 down"}},
      {"the far edge is the last pixel",
       pointer("up", 6, 1, 1, 2),
       {"move 639,479", "button 2 up"}},
      {"outside the screen", pointer("move", 7, 1.5, 0.5), {}},
      {"without y", pointer("down", 8, 0.5, std::nullopt), {}},
      {"without a sequence number", pointer("move", NAN, 0.5, 0.5), {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    input->Pointer(s.message);
    EXPECT_EQ(desktop->Done(), s.done);
  }
  // Every message with a number that passed reached the cursor, the press below the
  // newest too; only the newest counts as latest.
  EXPECT_EQ(pointed, (std::vector<std::int64_t>{5, 3, 6, 7, 8}));
  EXPECT_EQ(input->LatestSeq(), 8);
  EXPECT_EQ(acks(), (std::vector<json>{{{"type", "input-ack"}, {"seq", 3}},
                                       {{"type", "input-ack"}, {"seq", 6}},
                                       {{"type", "input-ack"}, {"seq", 8}}}));
  EXPECT_EQ(activity, (Done{"text pointer click", "text pointer click", "text pointer click"}));
}

TEST_F(InputRelayTest, KeysAndScrollReachTheDesktopAndCountAsActivity) {
  auto input = relay(true);
  KeyMessage down{"KeyA", true, true, std::nullopt, std::nullopt, std::nullopt};
  KeyMessage up{"KeyA", false};
  KeyMessage empty{"", true};
  input->Key(down);
  input->Key(up);
  input->Key(empty);
  input->Scroll({0, 130});
  input->ReleaseAll();
  EXPECT_EQ(desktop->Done(),
            (Done{"key KeyA down C", "key KeyA up -", "scroll 0,130", "release all"}));
  // A key's release is no activity.
  EXPECT_EQ(activity, (Done{"text keyboard", "text keyboard", "motion scroll"}));
}

// Without input the desktop is left alone, while the page's bookkeeping goes on.
TEST_F(InputRelayTest, WithoutInputOnlyTheBookkeepingGoesOn) {
  auto input = relay(false);
  input->Pointer(pointer("down", 30, 0.5, 0.5, 0));
  input->Key({"KeyA", true});
  input->Scroll({1, 1});
  EXPECT_EQ(desktop->Done(), (Done{}));
  EXPECT_EQ(pointed, (std::vector<std::int64_t>{30}));
  EXPECT_EQ(acks(), (std::vector<json>{{{"type", "input-ack"}, {"seq", 30}}}));
  EXPECT_EQ(activity, (Done{"text pointer click", "text keyboard", "motion scroll"}));
  input->SendStatus();
  EXPECT_EQ(channels.Of(Channel::control, "input-status"),
            (std::vector<json>{{{"type", "input-status"}, {"accessibility", false}}}));
}

}  // namespace
}  // namespace tovrin::session
