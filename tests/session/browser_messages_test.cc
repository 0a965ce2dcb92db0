// The browser's messages are remote input: each is read leniently into its record, and
// the numbers in them are made safe before they reach the desktop.
#include "session/browser_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/sequence_gate.h"

namespace tovrin::session {
namespace {

using nlohmann::json;
using namespace std::string_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(SequenceGateTest, DropsLateMovesButNeverButtons) {
  enum Op { Accept, Observe };
  struct Step {
    Op op;
    std::int64_t seq;
    bool accepted;  // for Accept
    std::int64_t latest;
  } steps[] = {
      {Accept, -1, false, -1},  // nothing is older than the start
      {Accept, 0, true, 0},    {Accept, 5, true, 5},           {Accept, 7, true, 7},
      {Accept, 6, false, 7},   // arrived after 7: stale
      {Observe, 6, false, 7},  // a "down" with 6 after 7 counts but does not lower latest
      {Accept, 7, false, 7},   // the same move twice
      {Accept, 8, true, 8},    {Observe, 20, false, 20},  // a button change newer than every move
      {Accept, 19, false, 20}, {Accept, kMax64, true, kMax64}, {Observe, kMin64, false, kMax64},
  };
  SequenceGate gate;
  EXPECT_EQ(gate.latest(), -1);
  for (const Step& s : steps) {
    if (s.op == Accept) {
      EXPECT_EQ(gate.accept(s.seq), s.accepted) << "accept " << s.seq;
    } else {
      gate.observe(s.seq);
    }
    EXPECT_EQ(gate.latest(), s.latest) << "after " << s.seq;
  }
}

QualityRequest textHidden() {
  QualityRequest r;
  r.Mode = "text";
  r.Visible = false;
  return r;
}

TEST(BrowserMessagesTest, ReadsEachTypeLeniently) {
  struct Case {
    std::string text;
    std::string type;
    BrowserMessage want;
  } cases[] = {
      {R"({"type":"pointer","seq":5,"kind":"down","x":0.5,"y":0.25,"button":2,"clientTime":123.5})",
       "pointer", PointerMessage{5, "down", 0.5, 0.25, 2, json(123.5)}},
      // Wrong types count as absent; an empty kind is a move; clientTime is any value.
      {R"({"type":"pointer","seq":"5","kind":"","x":"0.5","y":null,"button":true,
           "clientTime":{"t":[1,"a"]}})",
       "pointer",
       PointerMessage{std::nullopt, "move", std::nullopt, std::nullopt, std::nullopt,
                      json{{"t", {1, "a"}}}}},
      {R"({"type":"pointer","kind":3,"clientTime":null})", "pointer",
       PointerMessage{.ClientTime = json(nullptr)}},
      {R"({"type":"pointer","seq":1e300,"x":-1e300,"y":18446744073709551615})", "pointer",
       PointerMessage{.Seq = 1e300, .X = -1e300, .Y = 18446744073709551615.0}},
      {R"({"type":"key","code":"KeyA","down":true,"shift":false})", "key",
       KeyMessage{"KeyA", true, std::nullopt, std::nullopt, false, std::nullopt}},
      {R"({"type":"key","code":65,"down":1,"ctrl":"true","alt":null,"meta":true})", "key",
       KeyMessage{"", false, std::nullopt, std::nullopt, std::nullopt, true}},
      {R"({"type":"scroll","deltaY":-120.5})", "scroll", ScrollMessage{0, -120.5}},
      {R"({"type":"scroll","deltaX":"3","deltaY":1e300})", "scroll", ScrollMessage{0, 1e300}},
      {R"({"type":"clipboard","text":"h\u00e9\u0000llo"})", "clipboard",
       ClipboardMessage{"h\xc3\xa9\0llo"s}},
      {R"({"type":"clipboard","text":["hi"]})", "clipboard", ClipboardMessage{}},
      {R"({"type":"clipboard"})", "clipboard", ClipboardMessage{}},
      {R"({"type":"quality","mode":"TEXT","visible":false,"viewportWidth":1920,
           "viewportHeight":"1080","displayMode":"matched","cssWidth":null,
           "devicePixelRatio":2})",
       "quality",
       QualityMessage{.Request = textHidden(),
                      .ViewportWidth = 1920,
                      .DisplayMode = json("matched"),
                      .CssWidth = json(nullptr),
                      .DevicePixelRatio = json(2)}},
      {R"({"type":"quality.set","mode":5,"visible":"no","viewportHeight":600.5,"cssHeight":[1]})",
       "quality.set", QualityMessage{.ViewportHeight = 600.5, .CssHeight = json::array({1})}},
      {R"({"type":"release-all","extra":1})", "release-all", ReleaseAllMessage{}},
      {R"({"type":"capabilities","binaryFile":true,"cursorChannel":1,"cursorShapes":"true"})",
       "capabilities", CapabilitiesMessage{true, false, false}},
      {R"({"type":"capabilities","cursorChannel":true,"cursorShapes":true})", "capabilities",
       CapabilitiesMessage{false, true, true}},
      {R"({"type":"viewer.state","visible":true})", "viewer.state", ViewerStateMessage{true}},
      {R"({"type":"viewer.state","visible":0})", "viewer.state", ViewerStateMessage{}},
      {R"({"type":"clipboard-request"})", "clipboard-request", ClipboardRequestMessage{}},
      {R"({"type":"clipboard-shortcut","operation":"cut","shift":true})", "clipboard-shortcut",
       ClipboardShortcutMessage{true, true}},
      {R"({"type":"clipboard-shortcut","operation":"CUT"})", "clipboard-shortcut",
       ClipboardShortcutMessage{false, false}},
      {R"({"type":"clipboard-shortcut","operation":["cut"],"shift":"yes"})", "clipboard-shortcut",
       ClipboardShortcutMessage{false, false}},
      {R"({"type":"measurement.request"})", "measurement.request", MeasurementRequestMessage{}},
      {R"({"type":"input-status-request"})", "input-status-request", InputStatusRequestMessage{}},
      // Types this host does not handle.
      {R"({"type":"viewport","width":100})", "viewport", UnknownMessage{}},
      {R"({"type":"Pointer","seq":1})", "Pointer", UnknownMessage{}},
      {R"({"type":5,"seq":1})", "", UnknownMessage{}},
      {R"({"type":"","seq":1})", "", UnknownMessage{}},
      {R"({"seq":1})", "", UnknownMessage{}},
      {"{}", "", UnknownMessage{}},
      // Of duplicate keys the last one counts.
      {R"({"type":"key","type":"release-all"})", "release-all", ReleaseAllMessage{}},
  };
  for (const Case& c : cases) {
    auto message = ParseMessageObject(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(MessageType(*message), c.type) << c.text;
    EXPECT_TRUE(ReadBrowserMessage(*message) == c.want) << c.text;
  }
}

TEST(BrowserMessagesTest, DropsWhatIsNotAnObject) {
  const std::string cases[] = {
      "",
      " ",
      "null",
      "42",
      R"("pointer")",
      R"([{"type":"pointer","seq":1}])",
      "{",
      R"({"type":"key")",
      R"({"type":"key"} trailing)",
      R"({"type":"pointer","seq":1e400})",           // beyond double
      R"({"type":"pointer","seq":NaN})",             // not JSON
      R"({"type":"pointer","seq":Infinity})",        // not JSON
      "{\"type\":\"clipboard\",\"text\":\"\xff\"}",  // not UTF-8
      "\xff\xfe\x00\x01garbage"s,
      "\0{\"type\":\"key\"}"s,
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseMessageObject(text)) << text;
  }
  // A deeply nested value would exhaust the stack when copied or written back.
  auto nested = [](int levels) {
    return R"({"type":"pointer","seq":1,"clientTime":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  auto deepest = ParseMessageObject(nested(kMaxMessageDepth));
  ASSERT_TRUE(deepest);
  auto pointer = std::get<PointerMessage>(ReadBrowserMessage(*deepest));
  EXPECT_EQ(InputAck(1, pointer.ClientTime).dump(),
            R"({"clientTime":)" + std::string(kMaxMessageDepth - 1, '[') +
                std::string(kMaxMessageDepth - 1, ']') + R"(,"seq":1,"type":"input-ack"})");
  EXPECT_FALSE(ParseMessageObject(nested(kMaxMessageDepth + 1)));
  EXPECT_FALSE(ParseMessageObject(nested(100000)));
  EXPECT_FALSE(
      ParseMessageObject(R"({"a":{"b":)" + std::string(40, '[') + "]}}"));  // malformed too

  // A record read from something other than an object is unknown.
  EXPECT_TRUE(ReadBrowserMessage(json::array({"pointer"})) == BrowserMessage(UnknownMessage{}));
  EXPECT_EQ(MessageType(json("key")), "");
}

TEST(BrowserMessagesTest, SequenceNumbersAreSafeIntegers) {
  struct Case {
    std::optional<double> seq;
    std::optional<std::int64_t> want;
  } cases[] = {
      {5, 5},
      {5.9, 5},
      {-3.7, -3},
      {-0.0, 0},
      {9007199254740993.0, 9007199254740992},        // as the double holds it
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax64},               // 2^63
      {1e300, kMax64},
      {-9223372036854775808.0, kMin64},
      {-1e300, kMin64},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {kNaN, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PointerMessage m{.Seq = c.seq};
    EXPECT_EQ(SequenceNumber(m), c.want) << c.seq.value_or(-12345);
  }
}

TEST(BrowserMessagesTest, ButtonNumbers) {
  struct Case {
    std::optional<double> button;
    int want;
  } cases[] = {
      {std::nullopt, 0},
      {0, 0},
      {2.9, 2},
      {-1, -1},
      {1e20, std::numeric_limits<int>::max()},
      {-1e20, std::numeric_limits<int>::min()},
      {kNaN, 0},
      {kInf, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ButtonNumber(PointerMessage{.Button = c.button}), c.want)
        << c.button.value_or(-12345);
  }
}

TEST(BrowserMessagesTest, PointerPixelOnlyInsideTheScreen) {
  struct Case {
    std::optional<double> x, y;
    int width = 1920, height = 1080;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {0, 0, 1920, 1080, std::pair{0, 0}},
      {0.5, 0.5, 1920, 1080, std::pair{960, 540}},
      {1.0, 1.0, 1920, 1080, std::pair{1919, 1079}},
      {0.99999999, 0.99999999, 1920, 1080, std::pair{1919, 1079}},
      {-0.0, 1e-300, 1920, 1080, std::pair{0, 0}},
      {0.3, 0.3, 1, 1, std::pair{0, 0}},
      {1.0001, 0.5, 1920, 1080, std::nullopt},
      {0.5, -0.0001, 1920, 1080, std::nullopt},
      {0.5, std::nullopt, 1920, 1080, std::nullopt},
      {std::nullopt, 0.5, 1920, 1080, std::nullopt},
      {kNaN, 0.5, 1920, 1080, std::nullopt},
      {0.5, kNaN, 1920, 1080, std::nullopt},
      {kInf, 0.5, 1920, 1080, std::nullopt},
      {0.5, -kInf, 1920, 1080, std::nullopt},
      {1e300, 0.5, 1920, 1080, std::nullopt},
      {0.5, 0.5, 0, 1080, std::nullopt},  // no screen yet
      {0.5, 0.5, 1920, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = PointerPixel(PointerMessage{.X = c.x, .Y = c.y}, c.width, c.height);
    std::optional<std::pair<int, int>> pair;
    if (got) pair = std::pair{got->X, got->Y};
    EXPECT_EQ(pair, c.want) << c.x.value_or(-1) << "," << c.y.value_or(-1) << " on " << c.width
                            << "x" << c.height;
  }
}

TEST(BrowserMessagesTest, InputAcks) {
  struct Case {
    const char* kind;
    std::int64_t seq;
    bool want;
  } cases[] = {
      {"move", 30, true},  {"move", 31, false},     {"move", 0, true},  {"move", 60, true},
      {"move", -30, true}, {"move", 29, false},     {"down", 31, true}, {"up", 7, true},
      {"drag", 7, true},   {"move", kMin64, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsInputAck(c.kind, c.seq), c.want) << c.kind << " " << c.seq;
  }
  EXPECT_EQ(InputAck(30, json{{"t", 1.5}}),
            json::parse(R"({"type":"input-ack","seq":30,"clientTime":{"t":1.5}})"));
  EXPECT_EQ(InputAck(31, json(nullptr)),
            json::parse(R"({"type":"input-ack","seq":31,"clientTime":null})"));
  EXPECT_EQ(InputAck(kMax64, std::nullopt).dump(),
            R"({"seq":9223372036854775807,"type":"input-ack"})");
}

TEST(BrowserMessagesTest, KeyModifiersFromTheMessage) {
  struct Case {
    const char* text;
    bool present, ctrl, alt, shift, meta;
  } cases[] = {
      {R"({"type":"key","code":"KeyC","down":true})", false, false, false, false, false},
      {R"({"type":"key","code":"KeyC","down":true,"shift":false})", true, false, false, false,
       false},
      {R"({"type":"key","code":"KeyC","ctrl":true,"meta":true})", true, true, false, false, true},
      {R"({"type":"key","code":"KeyC","alt":true,"shift":"yes"})", true, false, true, false, false},
      {R"({"type":"key","code":"KeyC","ctrl":1,"shift":null})", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    auto key = std::get<KeyMessage>(ReadBrowserMessage(*ParseMessageObject(c.text)));
    desktop::Modifiers m = KeyModifiers(key);
    EXPECT_EQ(m.Present, c.present) << c.text;
    EXPECT_EQ(m.Ctrl, c.ctrl) << c.text;
    EXPECT_EQ(m.Alt, c.alt) << c.text;
    EXPECT_EQ(m.Shift, c.shift) << c.text;
    EXPECT_EQ(m.Meta, c.meta) << c.text;
  }
}

TEST(BrowserMessagesTest, ClipboardLimit) {
  EXPECT_TRUE(ClipboardFits(""));
  EXPECT_TRUE(ClipboardFits(std::string(1048576, 'a')));
  EXPECT_FALSE(ClipboardFits(std::string(1048577, 'a')));

  // The limit counts bytes, not characters, of the text as it arrives.
  std::string text = R"({"type":"clipboard","text":")";
  for (int i = 0; i < 524288; i++) text += "\u00e9";
  text += "\"}";
  auto clip = std::get<ClipboardMessage>(ReadBrowserMessage(*ParseMessageObject(text)));
  ASSERT_TRUE(clip.Text);
  EXPECT_EQ(clip.Text->size(), 1048576u);
  EXPECT_TRUE(ClipboardFits(*clip.Text));
  clip.Text->push_back('!');
  EXPECT_FALSE(ClipboardFits(*clip.Text));
}

TEST(BrowserMessagesTest, ViewportSides) {
  struct Case {
    std::optional<double> requested;
    int cap;
    int want;
  } cases[] = {
      {1920, 3840, 1920}, {1920.7, 3840, 1920},      {2, 3840, 2},    {1.5, 3840, 800},
      {5000, 3840, 3840}, {1e300, 2400, 2400},       {-5, 3840, 800}, {kNaN, 3840, 800},
      {kInf, 3840, 800},  {std::nullopt, 3840, 800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ViewportSide(c.requested, 800, c.cap), c.want) << c.requested.value_or(-1);
  }
}

}  // namespace
}  // namespace tovrin::session
