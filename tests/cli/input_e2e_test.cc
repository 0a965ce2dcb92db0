// A browser drives this computer: keys, pointer, wheel and clipboard from the viewer page in
// headless Chromium reach the X server through the agent, and the computer's clipboard and
// cursor reach the page. Xvfb, coturn, the local service, the agent and Chromium all run in
// a private network; what the X server delivers is watched by a client of its own. One world
// for the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <thread>

#include "rig/viewer_world_suite.h"
#include "rig/x_watch.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Presses = std::vector<std::string>;

constexpr int kWidth = 960, kHeight = 600;

// A JavaScript string literal.
std::string js(const std::string& text) { return json(text).dump(); }

// A key of an object the page gave, or the default when the page gave no object.
template <typename T>
T field(const json& object, const char* key, T otherwise) {
  return object.is_object() ? object.value(key, otherwise) : otherwise;
}

std::string where(std::optional<std::pair<int, int>> at) {
  return at ? std::to_string(at->first) + "," + std::to_string(at->second) : "(nowhere)";
}

class InputEndToEndTest : public rig::ViewerWorldSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpWorld(kWidth, kHeight);
    if (!world) return;
    try {
      watch = new rig::XInputWatch(world->X().display());
    } catch (const std::exception& e) {
      worldProblem = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete watch;
    watch = nullptr;
    ViewerWorldSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ViewerWorldSuite::SetUp());
    ASSERT_NE(watch, nullptr) << worldProblem;
  }

  json eval(const std::string& expr) { return world->Eval(expr).value("value", json()); }
  std::string page() { return eval("JSON.stringify(window.tovrinViewer)").dump(); }

  // A live session whose channels are open, whose host said it takes input, and whose
  // picture is shown (the page maps the pointer through where it shows it).
  void live() {
    if (eval("window.tovrinViewer && window.tovrinViewer.state") != "live") {
      ASSERT_TRUE(world->OpenViewer()) << page() << world->AgentLog();
    }
    ASSERT_TRUE(world->Until(
        "(v => v.input.accessibility === true && v.channels.includes('ma.cursor.v1') && "
        "v.presented.count > 0 && "
        "v.send('ma.control.v1', {type: 'input-status-request'}))(window.tovrinViewer)",
        20s))
        << page();
  }
  // A fresh session: the pointer gate of the last one is left behind.
  void reopen() {
    ASSERT_TRUE(world->EndSession()) << page();
    ASSERT_NO_FATAL_FAILURE(live());
  }

  void drive(const json& command) {
    auto answer = world->Drive(command);
    ASSERT_EQ(answer.value("ok", false), true) << command << ": " << answer;
  }
  void press(const std::string& keys) {
    drive({{"cmd", "keyboard"}, {"action", "press"}, {"key", keys}});
  }
  // The real mouse to the middle of a screen pixel; the pixel the page asked for, as the
  // computer computes it from the fractions the page sent.
  std::pair<int, int> mouseTo(int x, int y) {
    json at = eval("window.tovrinViewer.pictureToClient(" + std::to_string((x + 0.5) / kWidth) +
                   "," + std::to_string((y + 0.5) / kHeight) + ")");
    EXPECT_TRUE(at.is_object()) << page();
    if (!at.is_object()) return {-1, -1};
    drive({{"cmd", "mouse"},
           {"action", "move"},
           {"x", field(at, "clientX", 0.0)},
           {"y", field(at, "clientY", 0.0)}});
    json sent = eval("window.tovrinViewer.cursor");
    return {pixel(field(sent, "x", -1.0), kWidth), pixel(field(sent, "y", -1.0), kHeight)};
  }
  static int pixel(double fraction, int side) {
    return std::min(side - 1, static_cast<int>(std::trunc(fraction * side)));
  }

  // A key message straight on the control channel, and the X server seeing it: what came
  // before it on the channel has been handled by then.
  void marker(std::size_t mark) {
    ASSERT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'key', code: 'KeyM', "
                   "down: true}) && window.tovrinViewer.send('ma.control.v1', {type: 'key', "
                   "code: 'KeyM', down: false})"),
              true);
    ASSERT_TRUE(watch->WaitForPress(mark, "kr58")) << json(watch->PressesSince(mark));
  }

  bool received(const std::string& type, const std::string& condition,
                std::chrono::milliseconds timeout = 10s) {
    return world->Until(
        "window.tovrinViewer.received(" + js(type) + ").some(m => " + condition + ")", timeout);
  }
  std::string receivedText(const std::string& type) {
    return eval("JSON.stringify(window.tovrinViewer.received(" + js(type) + "))").dump();
  }
  bool agentAlive() { return kill(world->AgentPID(), 0) == 0; }

  // What the X server delivers, for the whole suite.
  inline static rig::XInputWatch* watch = nullptr;
};

struct KeyCase {
  const char* keys;  // as the browser driver types them
  Presses presses;   // what the X server sees
  int mainKey;       // the key code that carries the modifiers
  unsigned modifiers;
};

TEST_F(InputEndToEndTest, KeysTypedInThePageArriveAsKeyCodesWithTheirModifiers) {
  ASSERT_NO_FATAL_FAILURE(live());
  const KeyCase cases[] = {
      {"KeyA", {"kp38", "kr38"}, 38, 0},
      {"Shift+KeyA", {"kp50", "kp38", "kr38", "kr50"}, 38, rig::kShiftMask},
      {"Control+KeyZ", {"kp37", "kp52", "kr52", "kr37"}, 52, rig::kControlMask},
      {"Alt+KeyX", {"kp64", "kp53", "kr53", "kr64"}, 53, rig::kMod1Mask},
      {"Meta+ArrowLeft", {"kp133", "kp113", "kr113", "kr133"}, 113, rig::kMod4Mask},
      {"Control+Shift+KeyC",
       {"kp37", "kp50", "kp54", "kr54", "kr50", "kr37"},
       54,
       rig::kControlMask | rig::kShiftMask},
      {"Enter", {"kp36", "kr36"}, 36, 0},
      {"Digit1", {"kp10", "kr10"}, 10, 0},
      {"NumpadDivide", {"kp106", "kr106"}, 106, 0},
      {"F5", {"kp71", "kr71"}, 71, 0},
      {"Backquote", {"kp49", "kr49"}, 49, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto mark = watch->Mark();
    press(c.keys);
    ASSERT_TRUE(watch->WaitForPress(mark, c.presses.back())) << json(watch->PressesSince(mark));
    EXPECT_EQ(watch->PressesSince(mark), c.presses);
    for (const auto& e : watch->Since(mark)) {
      if (e.kind == rig::XInputEvent::KeyPress && e.detail == c.mainKey) {
        EXPECT_EQ(e.modifiers & 0xff, c.modifiers);
      }
    }
  }
}

TEST_F(InputEndToEndTest, ModifiersTheComputerMissedArePressedAroundTheKey) {
  ASSERT_NO_FATAL_FAILURE(live());
  // A key with Ctrl down whose own Ctrl press never came (the page had no focus then).
  auto mark = watch->Mark();
  eval("window.tovrinViewer.key('KeyA', true, {ctrl: true})");
  ASSERT_TRUE(watch->WaitForPress(mark, "kr37")) << json(watch->PressesSince(mark));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"kp37", "kp38", "kr37"}));
  EXPECT_EQ(watch->Since(mark)[1].modifiers & rig::kControlMask, rig::kControlMask);
  mark = watch->Mark();
  eval("window.tovrinViewer.key('KeyA', false, {ctrl: true})");
  ASSERT_TRUE(watch->WaitForPress(mark, "kr38"));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"kr38"}));
}

TEST_F(InputEndToEndTest, WhatThePageHeldIsReleasedWhenItLosesFocus) {
  ASSERT_NO_FATAL_FAILURE(live());
  auto mark = watch->Mark();
  mouseTo(300, 200);
  drive({{"cmd", "keyboard"}, {"action", "down"}, {"key", "ShiftLeft"}});
  drive({{"cmd", "mouse"}, {"action", "down"}, {"button", "left"}});
  ASSERT_TRUE(watch->WaitForPress(mark, "bp1")) << json(watch->PressesSince(mark));
  eval("document.getElementById('stage').blur()");
  ASSERT_TRUE(watch->WaitFor(mark, [](const auto& events) {
    int released = 0;
    for (const auto& e : events) released += e.Short() == "kr50" || e.Short() == "br1";
    return released == 2;
  })) << json(watch->PressesSince(mark));
  EXPECT_EQ(eval("window.tovrinViewer.input.heldKeys.length"), 0);
  // The real ones come up too; the computer has nothing left to release.
  drive({{"cmd", "mouse"}, {"action", "up"}, {"button", "left"}});
  drive({{"cmd", "keyboard"}, {"action", "up"}, {"key", "ShiftLeft"}});
  eval("document.getElementById('stage').focus()");
  ASSERT_NO_FATAL_FAILURE(marker(mark));
  auto presses = watch->PressesSince(mark);
  EXPECT_EQ(std::count(presses.begin(), presses.end(), "kr50"), 1) << json(presses);
  EXPECT_EQ(std::count(presses.begin(), presses.end(), "br1"), 1) << json(presses);
}

TEST_F(InputEndToEndTest, PointerMovesAndClicksLandOnTheRightPixel) {
  ASSERT_NO_FATAL_FAILURE(live());
  for (auto [x, y] : {std::pair{10, 10}, {kWidth / 2, kHeight / 3}, {kWidth - 1, kHeight - 1}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    auto want = mouseTo(x, y);
    // The page's picture may be drawn smaller or larger than the screen.
    EXPECT_LE(std::abs(want.first - x), 1);
    EXPECT_LE(std::abs(want.second - y), 1);
    EXPECT_TRUE(rig::Eventually([&] { return watch->Pointer() == want; }))
        << where(watch->Pointer());
  }

  struct ClickCase {
    const char* button;
    int xButton;
  };
  for (auto c : {ClickCase{"left", 1}, {"middle", 2}, {"right", 3}}) {
    SCOPED_TRACE(c.button);
    auto want = mouseTo(200, 150);
    auto mark = watch->Mark();
    drive({{"cmd", "mouse"}, {"action", "down"}, {"button", c.button}});
    drive({{"cmd", "mouse"}, {"action", "up"}, {"button", c.button}});
    std::string up = "br" + std::to_string(c.xButton);
    ASSERT_TRUE(watch->WaitForPress(mark, up)) << json(watch->PressesSince(mark));
    EXPECT_EQ(watch->PressesSince(mark), (Presses{"bp" + std::to_string(c.xButton), up}));
    for (const auto& e : watch->Since(mark)) {
      if (e.kind == rig::XInputEvent::ButtonPress) {
        EXPECT_EQ(std::pair(e.x, e.y), want);
      }
    }
  }
  // Every click was acknowledged, with the time the page sent it.
  EXPECT_TRUE(world->Until("window.tovrinViewer.input.ackDelay !== null", 5s));
  EXPECT_TRUE(received("input-ack", "Number.isInteger(m.seq) && typeof m.clientTime === 'number'"))
      << receivedText("input-ack");
}

TEST_F(InputEndToEndTest, TheWheelGivesButtonClicks) {
  ASSERT_NO_FATAL_FAILURE(live());
  mouseTo(kWidth / 2, kHeight / 2);
  struct WheelCase {
    double dx, dy;
    Presses presses;
  };
  const WheelCase cases[] = {
      {0, 120, {"bp5", "br5", "bp5", "br5"}},
      {0, -60, {"bp4", "br4"}},
      {60, 0, {"bp7", "br7"}},
      {-60, 0, {"bp6", "br6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    auto mark = watch->Mark();
    drive({{"cmd", "mouse"}, {"action", "wheel"}, {"deltaX", c.dx}, {"deltaY", c.dy}});
    ASSERT_TRUE(watch->WaitForPresses(mark, c.presses.size())) << json(watch->PressesSince(mark));
    EXPECT_EQ(watch->PressesSince(mark), c.presses);
  }
  // Small deltas add up to one click.
  auto mark = watch->Mark();
  drive({{"cmd", "mouse"}, {"action", "wheel"}, {"deltaX", 0}, {"deltaY", 30}});
  drive({{"cmd", "mouse"}, {"action", "wheel"}, {"deltaX", 0}, {"deltaY", 30}});
  ASSERT_TRUE(watch->WaitForPress(mark, "br5")) << json(watch->PressesSince(mark));
  ASSERT_NO_FATAL_FAILURE(marker(mark));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"bp5", "br5", "kp58", "kr58"}));
}

TEST_F(InputEndToEndTest, TextCopiedOnTheComputerReachesThePage) {
  // What the clipboard held before the session is not news to the browser.
  ASSERT_TRUE(world->EndSession()) << page();
  const std::string before = "copied before the session";
  rig::ClipboardOwner earlier(world->X().display(), before);
  ASSERT_TRUE(rig::Eventually([&] { return rig::ClipboardText(world->X().display()) == before; }));
  ASSERT_NO_FATAL_FAILURE(live());
  const std::string copied = "Grüße vom Rechner ✓ \"quoted\"\nsecond line";
  rig::ClipboardOwner owner(world->X().display(), copied);
  EXPECT_TRUE(received("clipboard-changed", "m.text === " + js(copied)))
      << receivedText("clipboard-changed");
  EXPECT_EQ(eval("window.tovrinViewer.clipboard.text"), copied);
  EXPECT_EQ(eval("window.tovrinViewer.received('clipboard-changed').length"), 1)
      << receivedText("clipboard-changed");

  // Asked for, the same text comes as the answer.
  ASSERT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'clipboard-request'})"), true);
  EXPECT_TRUE(received("clipboard-response", "m.text === " + js(copied)))
      << receivedText("clipboard-response");
}

TEST_F(InputEndToEndTest, TextPastedInThePageLandsInTheXClipboard) {
  ASSERT_NO_FATAL_FAILURE(live());
  const std::string pasted = "pasted in the browser ✓ 12345";
  eval("window.tovrinViewer.paste(" + js(pasted) + ")");
  EXPECT_TRUE(rig::Eventually([&] { return rig::ClipboardText(world->X().display()) == pasted; }))
      << rig::ClipboardText(world->X().display()).value_or("(none)");

  // Ctrl+V follows the text, so the computer pastes what the browser pasted.
  const std::string second = "second paste";
  drive({{"cmd", "eval"},
         {"expr", "navigator.clipboard.writeText(" + js(second) + ").then(() => true)"}});
  auto mark = watch->Mark();
  press("Control+KeyV");
  ASSERT_TRUE(watch->WaitForPress(mark, "kr37")) << json(watch->PressesSince(mark));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"kp37", "kp55", "kr55", "kr37"}));
  EXPECT_EQ(rig::ClipboardText(world->X().display()), second);

  // What the browser set is not echoed back as a change of the computer's clipboard.
  const std::string copied = "copied after the paste";
  rig::ClipboardOwner owner(world->X().display(), copied);
  ASSERT_TRUE(received("clipboard-changed", "m.text === " + js(copied)));
  EXPECT_EQ(eval("window.tovrinViewer.received('clipboard-changed').some(m => m.text === " +
                 js(pasted) + " || m.text === " + js(second) + ")"),
            false)
      << receivedText("clipboard-changed");
}

TEST_F(InputEndToEndTest, ALargeClipboardOnTheComputerIsToldAndKeepsTheChannelOpen) {
  ASSERT_NO_FATAL_FAILURE(live());
  // Larger than one message to Chromium (256 KiB), smaller than a clipboard may be (1 MiB).
  std::string large(300 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 64) large[i] = '\n';
  auto changed = [&] {
    return eval("window.tovrinViewer.received('clipboard-changed').length").get<int>();
  };
  int before = changed();
  {
    rig::ClipboardOwner owner(world->X().display(), large);
    ASSERT_TRUE(world->Until(
        "window.tovrinViewer.received('clipboard-changed').length > " + std::to_string(before),
        10s))
        << world->AgentLog();
  }
  json last = eval("window.tovrinViewer.received('clipboard-changed').at(-1)");
  EXPECT_FALSE(last.is_object() && last.contains("text")) << last;
  EXPECT_EQ(field(last, "error", std::string()),
            "The text on this computer's clipboard is too large to send to this browser.")
      << last;
  // The page shows it.
  EXPECT_TRUE(world->Until("document.getElementById('toast').textContent === " +
                               js(field(last, "error", std::string("?"))),
                           5s));
  // The channel still carries both ways.
  EXPECT_EQ(eval("window.tovrinViewer.received('input-status').length > 0"), true);
  rig::ClipboardOwner small(world->X().display(), "small again");
  EXPECT_TRUE(received("clipboard-changed", "m.text === 'small again'"))
      << receivedText("clipboard-changed");
  ASSERT_NO_FATAL_FAILURE(marker(watch->Mark()));

  // Asked for, the large text gets the same answer.
  {
    rig::ClipboardOwner owner(world->X().display(), large);
    ASSERT_TRUE(rig::Eventually([&] { return rig::ClipboardText(world->X().display()) == large; }));
    ASSERT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'clipboard-request'})"), true);
    EXPECT_TRUE(
        received("clipboard-response", "m.error === " + js(field(last, "error", std::string("?")))))
        << receivedText("clipboard-response");
  }
  EXPECT_EQ(eval("window.tovrinViewer.state"), "live");
}

TEST_F(InputEndToEndTest, ACursorChangeOnTheDisplayArrivesAsAShape) {
  ASSERT_NO_FATAL_FAILURE(live());
  ASSERT_TRUE(world->Until("window.tovrinViewer.received('cursor.shape').length > 0", 10s))
      << page();
  rig::RootCursor cursor(world->X().display());
  auto lastShape = [&] { return eval("window.tovrinViewer.received('cursor.shape').at(-1)"); };
  auto id = [](const json& shape) { return field(shape, "id", std::string()); };
  // A new shape, of the cursor the display shows.
  auto changedTo = [&](int glyph, const json& was) {
    cursor.Set(glyph);
    EXPECT_TRUE(rig::Eventually([&] { return id(lastShape()) != id(was); }, 5s))
        << receivedText("cursor.shape");
    json shape = lastShape();
    auto shown = cursor.Shown();
    EXPECT_TRUE(shown.has_value());
    if (shown) {
      EXPECT_EQ((rig::RootCursor::Image{field(shape, "width", 0), field(shape, "height", 0),
                                        field(shape, "hotX", 0), field(shape, "hotY", 0)}),
                *shown)
          << shape;
    }
    EXPECT_EQ(field(shape, "scale", 0), 1);
    EXPECT_TRUE(field(shape, "image", std::string()).starts_with("data:image/png;base64,"));
    return shape;
  };
  json watchShape = changedTo(rig::RootCursor::kWatch, lastShape());
  EXPECT_TRUE(world->Until("window.tovrinViewer.cursor.id === " + js(id(watchShape)), 5s))
      << eval("window.tovrinViewer.cursor");
  json pointerShape = changedTo(rig::RootCursor::kLeftPtr, watchShape);
  // The same image again has the same id.
  json again = changedTo(rig::RootCursor::kWatch, pointerShape);
  EXPECT_EQ(id(again), id(watchShape));
  EXPECT_EQ(field(again, "image", std::string()), field(watchShape, "image", std::string("?")));
}

// How soon it gets there is a figure of bench_idle's ("pointer moved"), not a bound here.
TEST_F(InputEndToEndTest, APointerMovedAtTheComputerReachesThePageOnAStillScreen) {
  ASSERT_NO_FATAL_FAILURE(live());
  // The page's own pointer off the picture, so the cursor it draws is the computer's.
  eval("window.tovrinViewer.pointer('move', -0.5, -0.5)");
  ASSERT_TRUE(world->Until("!window.tovrinViewer.cursor.localHidden", 5s)) << page();
  const std::pair<int, int> spots[] = {{300, 200}, {700, 450}, {120, 520}, {880, 60}, {480, 300}};
  for (auto [x, y] : spots) {
    auto ms = world->CursorShownAfter(x, y, [&] { world->MovePointerAtComputer(x, y); });
    ASSERT_TRUE(ms.has_value()) << x << "," << y << " never shown: " << page();
  }
}

// Messages no browser should send, straight onto the control channel, and what the X
// server must see of them.
struct BadCase {
  const char* name;
  std::vector<std::string> messages;
  Presses presses;     // besides the marker
  bool moves = false;  // the pointer may move
};

TEST_F(InputEndToEndTest, BadInputFromThePageLeavesTheAgentAndTheSessionWorking) {
  ASSERT_NO_FATAL_FAILURE(live());
  // Deeper than any recursion over it could go on the loop's stack.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const BadCase cases[] = {
      {"not JSON", {"not json", "{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":true", ""}, {}},
      {"not an object",
       {"[{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":true}]", "\"key\"", "null", "5"},
       {}},
      {"type not a string",
       {"{\"type\":[\"key\"],\"code\":\"KeyQ\",\"down\":true}",
        "{\"type\":5,\"code\":\"KeyQ\",\"down\":true}"},
       {}},
      {"code not a string", {"{\"type\":\"key\",\"code\":24,\"down\":true}"}, {}},
      // down as a string counts as absent: the release of a key never pressed.
      {"down not a bool", {"{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":\"true\"}"}, {}},
      {"unknown key codes",
       {"{\"type\":\"key\",\"code\":\"NoSuchKey\",\"down\":true}",
        "{\"type\":\"key\",\"code\":\"KeyQ\\u0000\",\"down\":true}",
        "{\"type\":\"key\",\"code\":\"\",\"down\":true}",
        "{\"type\":\"key\",\"code\":\"" + std::string(100000, 'K') + "\",\"down\":true}"},
       {}},
      // Modifiers of the wrong type count as absent: no modifier is pressed for them.
      {"modifiers not bools",
       {"{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":true,\"ctrl\":\"yes\",\"shift\":1}",
        "{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":false,\"ctrl\":\"yes\",\"shift\":1}"},
       {"kp24", "kr24"}},
      // Refused whole: the release that follows is of a key never pressed.
      {"deeply nested",
       {"{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":true,\"x\":" + nested + "}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":0.5,\"y\":0.5,"
        "\"clientTime\":" +
            nested + "}",
        "{\"type\":\"key\",\"code\":\"KeyQ\",\"down\":false}"},
       {}},
      {"pointer without a seq",
       {"{\"type\":\"pointer\",\"kind\":\"down\",\"x\":0.5,\"y\":0.5,\"button\":0}",
        "{\"type\":\"pointer\",\"seq\":\"9\",\"kind\":\"down\",\"x\":0.5,\"y\":0.5}"},
       {}},
      {"pointer off the screen",
       {"{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":1.0001,\"y\":0.5}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":0.5,\"y\":-1e-9}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":1e999,\"y\":0.5}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":-1e999,\"y\":0.5}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":\"0.5\",\"y\":0.5}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":0.5}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":NaN,\"y\":0.5}"},
       {}},
      // Any other button index is the main button.
      {"huge button",
       {"{\"type\":\"pointer\",\"seq\":1,\"kind\":\"down\",\"x\":0.5,\"y\":0.5,\"button\":1e300}",
        "{\"type\":\"pointer\",\"seq\":1,\"kind\":\"up\",\"x\":0.5,\"y\":0.5,\"button\":-1e300}"},
       {"bp1", "br1"},
       true},
      {"scroll not numbers",
       {"{\"type\":\"scroll\",\"deltaY\":\"120\"}", "{\"type\":\"scroll\",\"deltaY\":1e999}",
        "{\"type\":\"scroll\",\"deltaX\":[60],\"deltaY\":{}}"},
       {}},
      // At most ten clicks come of one message.
      {"huge scroll",
       {"{\"type\":\"scroll\",\"deltaX\":-1e308}"},
       {"bp6", "br6", "bp6", "br6", "bp6", "br6", "bp6", "br6", "bp6", "br6",
        "bp6", "br6", "bp6", "br6", "bp6", "br6", "bp6", "br6", "bp6", "br6"}},
      {"clipboard not text",
       {"{\"type\":\"clipboard\",\"text\":12345}", "{\"type\":\"clipboard\"}"},
       {}},
      {"unknown types",
       {"{\"type\":\"viewport\",\"width\":1}", "{\"type\":\"key.down\",\"code\":\"KeyQ\"}",
        "{\"type\":\"release-all\",\"all\":[]}"},
       {}},
  };
  rig::ClipboardOwner clipboard(world->X().display(), "kept");
  ASSERT_TRUE(rig::Eventually([&] { return rig::ClipboardText(world->X().display()) == "kept"; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The move travels on the unordered pointer channel: wait until the server has it.
    auto at = mouseTo(100, 100);
    ASSERT_TRUE(rig::Eventually([&] { return watch->Pointer() == at; })) << where(watch->Pointer());
    auto pointer = watch->Pointer();
    auto mark = watch->Mark();
    for (const auto& m : c.messages) {
      EXPECT_EQ(eval("window.tovrinViewer.send('ma.control.v1', " + js(m) + ")"), true);
    }
    ASSERT_NO_FATAL_FAILURE(marker(mark));
    Presses want = c.presses;
    want.insert(want.end(), {"kp58", "kr58"});
    EXPECT_EQ(watch->PressesSince(mark), want);
    if (!c.moves) {
      EXPECT_EQ(watch->Pointer(), pointer);
    }
    ASSERT_TRUE(agentAlive()) << world->AgentLog();
  }
  EXPECT_EQ(rig::ClipboardText(world->X().display()), "kept");

  // A binary message is read as the same JSON; bytes that are not UTF-8 are not.
  auto mark = watch->Mark();
  ASSERT_EQ(eval("(t => window.tovrinViewer.send('ma.control.v1', new TextEncoder().encode(t)))("
                 "'{\"type\":\"key\",\"code\":\"KeyW\",\"down\":true}') && "
                 "window.tovrinViewer.send('ma.control.v1', new Uint8Array([0x7b, 0x22, 0x74, "
                 "0x79, 0x70, 0x65, 0x22, 0x3a, 0x22, 0x6b, 0x65, 0x79, 0xff, 0x22, 0x7d]))"),
            true);
  eval("window.tovrinViewer.send('ma.control.v1', {type: 'key', code: 'KeyW', down: false})");
  ASSERT_NO_FATAL_FAILURE(marker(mark));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"kp25", "kr25", "kp58", "kr58"}));

  // Clipboard text over 1 MiB cannot leave the page, nor can anything larger than the
  // channel carries; the page says so and the computer's clipboard stays.
  eval("window.tovrinViewer.paste('x'.repeat(1048577))");
  EXPECT_TRUE(world->Until("document.getElementById('toast').textContent === " +
                               js("This text is too large to paste on the computer."),
                           5s));
  EXPECT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'clipboard', text: "
                 "'x'.repeat(1048577)})"),
            false);
  EXPECT_EQ(rig::ClipboardText(world->X().display()), "kept");
  EXPECT_EQ(eval("window.tovrinViewer.state"), "live");

  // A flood of pointer moves on the unordered channel: the agent keeps up, and the session
  // still takes input afterwards.
  mark = watch->Mark();
  json flood = eval(R"((() => {
      const v = window.tovrinViewer;
      let seq = v.input.lastSeq + 1, sent = 0;
      for (let i = 0; i < 20000; i++) {
        const x = (i % 97) / 97, y = (i % 89) / 89;
        if (v.send('ma.pointer.v1', {type: 'pointer', seq: seq++, kind: 'move', x, y})) sent++;
      }
      return {sent, seq};
    })())");
  EXPECT_EQ(field(flood, "sent", 0), 20000) << flood;
  // The last word on the reliable channel.
  int last = field(flood, "seq", 0);
  EXPECT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'pointer', seq: " +
                 std::to_string(last) + ", kind: 'move', x: 0.25, y: 0.75})"),
            true);
  ASSERT_NO_FATAL_FAILURE(marker(mark));
  EXPECT_TRUE(rig::Eventually(
      [&] { return watch->Pointer() == std::pair(kWidth / 4, kHeight * 3 / 4); }, 20s));
  EXPECT_GT(watch->Since(mark).size(), 100u);
  // The loop still runs its timers.
  int statuses = eval("window.tovrinViewer.received('input-status').length").get<int>();
  EXPECT_TRUE(world->Until(
      "window.tovrinViewer.received('input-status').length > " + std::to_string(statuses), 5s));

  // A sequence number beyond every other leaves this session's moves behind, but no
  // other session's.
  EXPECT_EQ(eval("window.tovrinViewer.send('ma.control.v1', {type: 'pointer', seq: 1e300, "
                 "kind: 'move', x: 0.5, y: 0.5})"),
            true);
  ASSERT_TRUE(agentAlive()) << world->AgentLog();
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto want = mouseTo(kWidth / 3, kHeight / 3);
  EXPECT_TRUE(rig::Eventually([&] { return watch->Pointer() == want; }));
}

TEST_F(InputEndToEndTest, APausedComputerMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(live());
  mouseTo(50, 50);
  world->Command({"pause"});
  ASSERT_TRUE(world->Until("window.tovrinViewer.state === 'ended'", 20s)) << page();
  EXPECT_EQ(eval("window.tovrinViewer.ended.type"), "session.paused");
  auto mark = watch->Mark();
  auto pointer = watch->Pointer();
  // The page of the ended session, and a new page, which the paused computer does not take.
  press("KeyQ");
  drive({{"cmd", "open"}, {"device", world->DeviceID()}});
  EXPECT_TRUE(world->Until("window.tovrinViewer.state === 'paused'", 20s)) << page();
  press("KeyQ");
  drive({{"cmd", "mouse"}, {"action", "move"}, {"x", 300}, {"y", 300}});
  drive({{"cmd", "mouse"}, {"action", "down"}, {"button", "left"}});
  drive({{"cmd", "mouse"}, {"action", "up"}, {"button", "left"}});
  drive({{"cmd", "mouse"}, {"action", "wheel"}, {"deltaX", 0}, {"deltaY", 600}});

  world->Command({"resume"});
  ASSERT_NO_FATAL_FAILURE(live());
  ASSERT_NO_FATAL_FAILURE(marker(mark));
  EXPECT_EQ(watch->PressesSince(mark), (Presses{"kp58", "kr58"}));
  EXPECT_EQ(watch->Pointer(), pointer);
}

// A desktop that cannot take input gets no session at all.
TEST_F(InputEndToEndTest, ADesktopWithoutInputTakesNoSession) {
  world->Command({"disconnect"});
  rig::XServer noInput(rig::XServerOptions().Size(640, 480).Without("XTEST"));
  ASSERT_NO_THROW(
      world->RestartAgent(noInput.display(), "doesn't allow keyboard and mouse control"));
  // Asked again while the agent is still connecting to the service.
  EXPECT_TRUE(rig::Eventually(
      [&] {
        drive({{"cmd", "open"}, {"device", world->DeviceID()}});
        return world->Until("window.tovrinViewer.state === 'ended'", 20s) &&
               eval("window.tovrinViewer.ended.reason") != "host-offline";
      },
      30s));
  EXPECT_EQ(eval("window.tovrinViewer.ended"),
            json({{"type", "session.failed"}, {"reason", "permissions"}}));
  auto status = world->Command({"status"}).out;
  EXPECT_NE(status.find("can't show or control this computer's desktop"), std::string::npos)
      << status;
  ASSERT_NO_THROW(world->RestartAgent());
  ASSERT_NO_FATAL_FAILURE(live());
}

}  // namespace
}  // namespace tovrin::cli
