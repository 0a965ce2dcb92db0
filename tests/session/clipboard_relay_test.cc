// The clipboard relay with a desktop that answers as the test says and channels that
// record what was sent; the loop is the test's own.
#include "session/clipboard_relay.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"

namespace tovrin::session {
namespace {

using nlohmann::json;

constexpr char kNoText[] = "This computer's clipboard does not contain text under 1 MB.";
constexpr char kNotCopied[] = "The selected content on this computer could not be copied as text.";
constexpr char kTooLarge[] =
    "The text on this computer's clipboard is too large to send to this browser.";

class ClipboardRelayTest : public ::testing::Test {
 protected:
  ClipboardRelayTest() {
    relay = std::make_unique<ClipboardRelay>(desktop, channels, reads,
                                             [this](std::function<void()> f) { loop.Post(f); });
  }
  ~ClipboardRelayTest() override {
    relay.reset();
    if (desktop) desktop->Release();
    reads.StopAll();
  }

  std::vector<json> responses() const {
    return channels.Of(Channel::control, "clipboard-response");
  }
  // Runs the loop until the n-th response came.
  bool responded(std::size_t n) {
    return loop.RunUntil([&] { return responses().size() >= n; });
  }

  rig::FakeLoop loop;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  RecordingChannels channels;
  base::TaskGroup reads;
  std::unique_ptr<ClipboardRelay> relay;
};

TEST_F(ClipboardRelayTest, TextFromTheBrowserIsPastedUpToTheLimit) {
  relay->Paste({"hello"});
  relay->Paste({std::nullopt});
  relay->Paste({std::string(kClipboardLimit + 1, 'x')});
  EXPECT_EQ(desktop->Done(), (std::vector<std::string>{"set clipboard hello"}));
}

TEST_F(ClipboardRelayTest, ARequestIsAnsweredWithTheTextOrWhyNot) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool shortcut, cut, shift, input;
    std::vector<std::string> keys;
    json response;
  } cases[] = {
      {"asked", "copied", false, false, false, true, {}, {{"text", "copied"}}},
      {"nothing to read", std::nullopt, false, false, false, true, {}, {{"error", kNoText}}},
      {"over 1 MB",
       std::string(kClipboardLimit + 1, 'x'),
       false,
       false,
       false,
       true,
       {},
       {{"error", kNoText}}},
      {"copy shortcut",
       "selected",
       true,
       false,
       false,
       true,
       {"key KeyC down C", "key KeyC up C"},
       {{"text", "selected"}}},
      {"cut shortcut for terminals",
       "selected",
       true,
       true,
       true,
       true,
       {"key KeyX down CS", "key KeyX up CS"},
       {{"text", "selected"}}},
      {"shortcut that copied nothing",
       std::nullopt,
       true,
       false,
       false,
       true,
       std::vector<std::string>{"key KeyC down C", "key KeyC up C"},
       {{"error", kNotCopied}}},
      {"shortcut without input: read only",
       "old",
       true,
       false,
       false,
       false,
       {},
       {{"text", "old"}}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->SetText(c.text);
    relay->Request(c.shortcut, c.cut, c.shift, c.input);
    ASSERT_TRUE(responded(++n));
    json want = c.response;
    want["type"] = "clipboard-response";
    EXPECT_EQ(responses().back(), want);
    EXPECT_EQ(desktop->Done(), c.keys);
  }
}

TEST_F(ClipboardRelayTest, OnlyChangesAfterTheStartAreAnnounced) {
  desktop->SetText("before the session");
  desktop->serial = 3;
  relay->Begin();
  relay->Check();
  loop.RunPending();
  EXPECT_TRUE(channels.sent.empty());

  desktop->SetText("copied");
  desktop->serial = 4;
  relay->Check();
  ASSERT_TRUE(
      loop.RunUntil([&] { return !channels.Of(Channel::control, "clipboard-changed").empty(); }));
  // Looked at again, the same change is not news.
  relay->Check();
  loop.RunPending();
  EXPECT_EQ(channels.Of(Channel::control, "clipboard-changed"),
            (std::vector<json>{{{"type", "clipboard-changed"}, {"text", "copied"}}}));

  // A change the browser got as a response is not announced again.
  desktop->serial = 5;
  relay->Request(false, false, false, true);
  ASSERT_TRUE(responded(1));
  relay->Check();
  loop.RunPending();
  EXPECT_EQ(channels.Of(Channel::control, "clipboard-changed").size(), 1u);
}

TEST_F(ClipboardRelayTest, TextLargerThanTheBrowserTakesBecomesAnError) {
  channels.limit = 1000;
  desktop->SetText(std::string(2000, 'q'));
  desktop->serial = 1;
  relay->Check();
  relay->Request(false, false, false, true);  // the change's read answers nothing to it
  desktop->serial = 2;
  ASSERT_TRUE(
      loop.RunUntil([&] { return !channels.Of(Channel::control, "clipboard-changed").empty(); }));
  relay->Request(false, false, false, true);
  ASSERT_TRUE(responded(1));
  EXPECT_EQ(channels.Of(Channel::control, "clipboard-changed"),
            (std::vector<json>{{{"type", "clipboard-changed"}, {"error", kTooLarge}}}));
  EXPECT_EQ(responses(),
            (std::vector<json>{{{"type", "clipboard-response"}, {"error", kTooLarge}}}));
}

// The loop never waits for a read: one that hangs finishes in the background, with the
// desktop it holds, and what it read is dropped.
TEST_F(ClipboardRelayTest, StopReturnsWhileAReadWaitsAndItsResultIsDropped) {
  desktop->SetText("late");
  desktop->Hold();
  relay->Request(false, false, false, true);
  ASSERT_TRUE(desktop->WaitReading());
  relay->Stop();
  EXPECT_EQ(desktop->ReadsDone(), 0);
  relay.reset();

  std::weak_ptr<FakeDesktop> held = desktop;
  FakeDesktop* raw = desktop.get();
  desktop.reset();
  EXPECT_FALSE(held.expired());
  raw->Release();
  reads.StopAll();
  EXPECT_TRUE(held.expired());
  loop.RunPending();
  EXPECT_TRUE(channels.sent.empty());
}

}  // namespace
}  // namespace tovrin::session
