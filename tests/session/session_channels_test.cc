// The control protocol on a connected session: a peer on the same stack plays the browser
// over coturn, the desktop is a real Xvfb, and what the session does is read back from the
// X server (pointer position, its XInput 2 events, the clipboard through xclip).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "base/base64.h"
#include "connected_session.h"
#include "rig/x_watch.h"
#include "transfer/transfer.h"

namespace tovrin::session {
namespace {

using Events = std::vector<std::string>;

constexpr char kTooLarge[] =
    "The text on this computer's clipboard is too large to send to this browser.";

json pointerMessage(const char* kind, double seq, std::optional<double> x, std::optional<double> y,
                    json extra = json::object()) {
  json m = {{"type", "pointer"}, {"kind", kind}, {"seq", seq}};
  if (x) m["x"] = *x;
  if (y) m["y"] = *y;
  m.update(extra);
  return m;
}

TEST_F(ConnectedSessionTest, PointerMessagesPassTheGateMoveThePointerAndAreAcknowledged) {
  connect();
  auto buttons = watch();
  const desktop::Point unchanged{-1, -1};
  struct Step {
    const char* what;
    json message;
    desktop::Point at;  // where the pointer is afterwards; unchanged: where it was
  } steps[] = {
      {"a move", pointerMessage("move", 5, 0.5, 0.5), {320, 240}},
      {"a newer move", pointerMessage("move", 7, 0.25, 0.25), {160, 120}},
      {"an older move comes late", pointerMessage("move", 6, 0.75, 0.75), unchanged},
      {"a press older than the newest move still counts",
       pointerMessage("down", 6, 0.25, 0.25, {{"button", 0}, {"clientTime", 111}}),
       {160, 120}},
      {"the right edge is the last column", pointerMessage("up", 8, 1.0, 1.0), {639, 479}},
      {"outside the screen: no move, yet acknowledged", pointerMessage("move", 30, 1.0001, 0.5),
       unchanged},
      {"no y: no move", pointerMessage("move", 31, 0.1, std::nullopt), unchanged},
      {"no y: no press either", pointerMessage("down", 32, 0.1, std::nullopt), unchanged},
      {"below the newest after the press", pointerMessage("move", 31.9, 0.2, 0.2), unchanged},
      {"seq truncated", pointerMessage("move", 33.7, 0.5, 0.25), {320, 120}},
  };
  desktop::Point last{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(peer->Send(kControl, s.message));
    settle();
    auto p = pointer();
    ASSERT_TRUE(p);
    desktop::Point want = s.at.X < 0 ? last : s.at;
    EXPECT_EQ(p->X, want.X);
    EXPECT_EQ(p->Y, want.Y);
    last = *p;
  }
  // Presses and releases are acknowledged with the client's time when it gave one; moves
  // only on multiples of 30.
  EXPECT_EQ(acks(), (std::vector<json>{{{"type", "input-ack"}, {"seq", 6}, {"clientTime", 111}},
                                       {{"type", "input-ack"}, {"seq", 8}},
                                       {{"type", "input-ack"}, {"seq", 30}},
                                       {{"type", "input-ack"}, {"seq", 32}}}));
  EXPECT_EQ(buttons->Next(), (Events{"bp1", "br1"}));

  // The pointer channel is read alike.
  ASSERT_TRUE(peer->Send(kPointer, pointerMessage("move", 60, 0.75, 0.75)));
  EXPECT_TRUE(until([&] {
    auto p = pointer();
    return p && p->X == 480 && p->Y == 360;
  }));
  EXPECT_TRUE(until([&] { return acks().size() == 5; }));
}

TEST_F(ConnectedSessionTest, KeysScrollAndReleaseAllReachTheServer) {
  connect();
  auto keys = watch();
  struct Step {
    json message;
    Events events;
  } steps[] = {
      {{{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"ctrl", true}},
       {"kp37", "kp38", "kr37"}},
      {{{"type", "key"}, {"code", "KeyA"}, {"down", false}, {"ctrl", true}}, {"kr38"}},
      {{{"type", "key"}, {"code", "KeyB"}, {"down", true}}, {"kp56"}},
      {{{"type", "release-all"}}, {"kr56"}},
      {{{"type", "scroll"}, {"deltaY", 130}}, {"bp5", "br5", "bp5", "br5"}},
      {{{"type", "scroll"}, {"deltaX", -60}}, {"bp6", "br6"}},
      {{{"type", "key"}, {"code", "NoSuchKey"}, {"down", true}}, {}},
      {{{"type", "key"}, {"code", ""}, {"down", true}}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message.dump());
    ASSERT_TRUE(peer->Send(kControl, s.message));
    settle();
    EXPECT_EQ(keys->Next(), s.events);
  }
}

// A display without XTEST: the session reports that input is off, keeps its pointer
// bookkeeping for the page and touches nothing on the desktop but the clipboard.
class NoInputSessionTest : public ConnectedSessionTest {
 protected:
  NoInputSessionTest()
      : ConnectedSessionTest(rig::XServerOptions().Size(640, 480).Without("XTEST")) {}
};

TEST_F(NoInputSessionTest, PointerMessagesAreAcknowledgedButMoveNothing) {
  ASSERT_FALSE(desktop->Capabilities().Input);
  connect();
  ASSERT_TRUE(until([&] { return !peer->Received(kControl, "input-status").empty(); }));
  EXPECT_EQ(peer->Received(kControl, "input-status")[0],
            (json{{"type", "input-status"}, {"accessibility", false}}));
  auto before = pointer();
  ASSERT_TRUE(before);
  for (const json& m : {pointerMessage("move", 30, 0.5, 0.5), pointerMessage("down", 31, 0.5, 0.5),
                        pointerMessage("move", 29, 0.1, 0.1)}) {
    ASSERT_TRUE(peer->Send(kControl, m));
  }
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "key"}, {"code", "KeyA"}, {"down", true}}));
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard"}, {"text", "typed in the page"}}));
  settle();
  auto after = pointer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->X, before->X);
  EXPECT_EQ(after->Y, before->Y);
  EXPECT_EQ(acks(), (std::vector<json>{{{"type", "input-ack"}, {"seq", 30}},
                                       {{"type", "input-ack"}, {"seq", 31}}}));
  EXPECT_EQ(paste().out, "typed in the page");
}

// A window over the whole screen showing the watch cursor, as a busy application would.
// (A root cursor set by xsetroot is freed at once, and Xvfb then fails to tell the cursor
// image to clients that asked before.)
class CursorWindow {
 public:
  explicit CursorWindow(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_font_t font = xcb_generate_id(conn_);
    xcb_open_font(conn_, font, 6, "cursor");
    xcb_cursor_t cursor = xcb_generate_id(conn_);
    constexpr std::uint16_t kWatch = 150;  // in the cursor font
    xcb_create_glyph_cursor(conn_, cursor, font, font, kWatch, kWatch + 1, 0, 0, 0, 0xffff, 0xffff,
                            0xffff);
    xcb_window_t window = xcb_generate_id(conn_);
    std::uint32_t values[] = {cursor};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_CURSOR, values);
    xcb_map_window(conn_, window);
    xcb_flush(conn_);
  }
  ~CursorWindow() { xcb_disconnect(conn_); }

 private:
  xcb_connection_t* conn_;
};

TEST_F(ConnectedSessionTest, CapabilitiesOpenOneCursorChannelAndShapesFollowTheCursor) {
  connect();
  json asked = {{"type", "capabilities"},
                {"cursorChannel", true},
                {"cursorShapes", true},
                {"binaryFile", true}};
  ASSERT_TRUE(peer->Send(kControl, asked));
  ASSERT_TRUE(peer->Send(kControl, asked));
  ASSERT_TRUE(until([&] { return peer->Received(kControl, "capabilities").size() == 2; }));
  EXPECT_EQ(peer->Received(kControl, "capabilities")[0], (json{{"type", "capabilities"},
                                                               {"binaryFile", true},
                                                               {"cursorChannel", true},
                                                               {"adaptiveQuality", true},
                                                               {"viewport", true},
                                                               {"cursorShapes", true},
                                                               {"matchedDisplay", false}}));
  ASSERT_TRUE(until([&] { return peer->IsOpen(kCursor); }));

  // Each pointer message gives a position with its seq; the ticker repeats the newest.
  ASSERT_TRUE(peer->Send(kControl, pointerMessage("move", 42, 0.5, 0.25)));
  ASSERT_TRUE(until([&] {
    for (const auto& c : peer->Received(kCursor, "cursor")) {
      if (c["seq"] == 42 && c["x"] == 0.5 && c["y"] == 0.25 && c["visible"] == true) return true;
    }
    return false;
  }));
  ASSERT_TRUE(more(kCursor, "cursor", 3));
  auto last = peer->Received(kCursor, "cursor").back();
  EXPECT_EQ(last["seq"], 42);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(last["heartbeat"].get<double>(), now, 5.0);

  ASSERT_TRUE(until([&] { return !peer->Received(kControl, "cursor.shape").empty(); }));
  json shape = peer->Received(kControl, "cursor.shape")[0];
  EXPECT_EQ(shape["scale"], 1);
  EXPECT_TRUE(shape["image"].get<std::string>().starts_with("data:image/png;base64,"));
  // A window with a cursor of its own comes up under the pointer: its cursor is sent,
  // without any pointer message.
  auto busy = std::make_unique<CursorWindow>(x.display());
  ASSERT_TRUE(until([&] {
    auto shapes = peer->Received(kControl, "cursor.shape");
    return shapes.back()["id"] != shape["id"];
  }));

  // Without shapes asked for, a change goes unsent while the positions keep flowing.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "capabilities"}, {"cursorChannel", true}}));
  settle();
  std::size_t shapes = peer->Received(kControl, "cursor.shape").size();
  busy.reset();
  ASSERT_TRUE(rig::Eventually([&] {
    auto now = desktop->Cursor();
    return now && now->Width == shape["width"];
  }));
  ASSERT_TRUE(more(kCursor, "cursor", 8));
  EXPECT_EQ(peer->Received(kControl, "cursor.shape").size(), shapes);
  // Still one cursor channel.
  auto labels = peer->Labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), kCursor), 1);
}

// Owns the clipboard and never answers a request for it.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_window_t window = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0,
                      0, nullptr);
    auto reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(conn_, window, reply->atom, XCB_CURRENT_TIME);
    free(reply);
    xcb_flush(conn_);
  }
  ~SilentOwner() { xcb_disconnect(conn_); }

 private:
  xcb_connection_t* conn_;
};

TEST_F(ConnectedSessionTest, ClipboardTravelsBothWaysAndOnlyChangesAreAnnounced) {
  auto earlier = copy("copied before the session");
  connect();
  // Three status ticks pass without the clipboard that was already there.
  ASSERT_TRUE(more(kControl, "input-status", 3));
  EXPECT_TRUE(peer->Received(kControl, "clipboard-changed").empty());

  // Text from the page lands in the computer's clipboard and is not echoed back.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard"}, {"text", "pasted in the page"}}));
  settle();
  EXPECT_EQ(paste().out, "pasted in the page");
  ASSERT_TRUE(more(kControl, "input-status", 3));
  EXPECT_TRUE(peer->Received(kControl, "clipboard-changed").empty());

  // A copy on the computer is announced once.
  auto later = copy("copied on the computer");
  ASSERT_TRUE(until([&] { return !peer->Received(kControl, "clipboard-changed").empty(); }));
  ASSERT_TRUE(more(kControl, "input-status", 3));
  EXPECT_EQ(
      peer->Received(kControl, "clipboard-changed"),
      (std::vector<json>{{{"type", "clipboard-changed"}, {"text", "copied on the computer"}}}));

  // Asked for, it comes back as a response; not as a change.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-request"}}));
  ASSERT_TRUE(until([&] { return !peer->Received(kControl, "clipboard-response").empty(); }));
  EXPECT_EQ(peer->Received(kControl, "clipboard-response")[0],
            (json{{"type", "clipboard-response"}, {"text", "copied on the computer"}}));

  // The copy shortcut for terminals: Ctrl+Shift+X for a cut. Nothing was selected, so the
  // clipboard stays as it was and that is the answer.
  auto keys = watch();
  ASSERT_TRUE(peer->Send(
      kControl, json{{"type", "clipboard-shortcut"}, {"operation", "cut"}, {"shift", true}}));
  ASSERT_TRUE(until([&] { return peer->Received(kControl, "clipboard-response").size() == 2; }));
  EXPECT_EQ(peer->Received(kControl, "clipboard-response")[1],
            (json{{"type", "clipboard-response"}, {"text", "copied on the computer"}}));
  EXPECT_EQ(keys->Next(), (Events{"kp37", "kp50", "kp53", "kr50", "kr37", "kr53"}));
  EXPECT_EQ(peer->Received(kControl, "clipboard-changed").size(), 1u);
}

TEST_F(ConnectedSessionTest, ARequestWhileAReadRunsGetsNoReplyAndAFailedReadAnError) {
  // Owning from before the session, it is no change to announce.
  SilentOwner owner(x.display());
  ASSERT_TRUE(rig::Eventually([&] { return desktop->ClipboardSerial() > 0; }));
  connect();
  // The copy shortcut with nothing copied and no text to read.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-shortcut"}}));
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-request"}}));
  ASSERT_TRUE(until([&] { return !peer->Received(kControl, "clipboard-response").empty(); }));
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-request"}}));
  ASSERT_TRUE(until([&] { return peer->Received(kControl, "clipboard-response").size() == 2; }));
  EXPECT_EQ(peer->Received(kControl, "clipboard-response"),
            (std::vector<json>{
                {{"type", "clipboard-response"},
                 {"error", "The selected content on this computer could not be copied as text."}},
                {{"type", "clipboard-response"},
                 {"error", "This computer's clipboard does not contain text under 1 MB."}}}));

  // A session that stops during a read does not wait for it, and what it read is dropped.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-request"}}));
  settle();
  loop.Call([&] { session->Stop(); });
  EXPECT_EQ(record.with([&] { return record.states; }).back(), false);
  EXPECT_EQ(peer->Received(kControl, "clipboard-response").size(), 2u);
}

// Chromium takes at most 256 KiB in one message, and a peer that does not say takes 64 KiB;
// a clipboard text that does not fit is told about, and the channel stays open.
TEST_F(ConnectedSessionTest, ClipboardTextLargerThanTheBrowserTakesIsToldNotSent) {
  auto withoutLimit = [](std::string sdp) {
    auto at = sdp.find("a=max-message-size:");
    if (at != std::string::npos) sdp.erase(at, sdp.find('\n', at) + 1 - at);
    return sdp;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    std::size_t size;
    bool arrives;
  } cases[] = {
      {"300 KB to a browser taking 256 KiB", nullptr, 300000, false},
      {"200 KB to a browser taking 256 KiB", nullptr, 200000, true},
      {"100 KB to a browser that says nothing", withoutLimit, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.edit);
    std::string text(c.size, 'q');
    auto owner = copy(text);
    ASSERT_TRUE(until([&] { return !peer->Received(kControl, "clipboard-changed").empty(); }));
    json changed = peer->Received(kControl, "clipboard-changed")[0];
    ASSERT_TRUE(peer->Send(kControl, json{{"type", "clipboard-request"}}));
    ASSERT_TRUE(until([&] { return !peer->Received(kControl, "clipboard-response").empty(); }));
    json response = peer->Received(kControl, "clipboard-response")[0];
    if (c.arrives) {
      EXPECT_EQ(changed, (json{{"type", "clipboard-changed"}, {"text", text}}));
      EXPECT_EQ(response, (json{{"type", "clipboard-response"}, {"text", text}}));
    } else {
      EXPECT_EQ(changed, (json{{"type", "clipboard-changed"}, {"error", kTooLarge}}));
      EXPECT_EQ(response, (json{{"type", "clipboard-response"}, {"error", kTooLarge}}));
    }
    // The control channel still carries messages both ways.
    settle();
    EXPECT_TRUE(peer->IsOpen(kControl));
    EXPECT_TRUE(record.with([&] { return record.ends.empty(); }));
    loop.Call([&] { session.reset(); });
    peer.reset();
  }
}

// Files travel on their own channel: an upload in binary frames lands in the transfer
// folder, a download goes out as text chunks until the browser says it takes binary ones,
// and an unfinished upload goes with the session.
TEST_F(ConnectedSessionTest, FilesTravelBothWaysOnTheFilesChannel) {
  connect();
  ASSERT_TRUE(until([&] { return peer->IsOpen(kFiles); }));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(peer->Send(
      kFiles,
      json{{"type", "file-offer"}, {"id", id}, {"name", "up.bin"}, {"size", content.size()}}));
  ASSERT_TRUE(until([&] { return !peer->Received(kFiles, "file-ready").empty(); }));
  for (std::size_t at = 0, i = 0; at < content.size(); at += transfer::kLargestBinaryChunk, ++i) {
    auto frame =
        transfer::EncodeBinaryChunk(id, i, content.substr(at, transfer::kLargestBinaryChunk));
    ASSERT_TRUE(peer->Send(kFiles, *frame, true));
  }
  ASSERT_TRUE(peer->Send(kFiles, json{{"type", "file-complete"}, {"id", id}}));
  ASSERT_TRUE(until([&] { return !peer->Received(kFiles, "file-saved").empty(); }))
      << json(peer->Received(kFiles));
  EXPECT_EQ(peer->Received(kFiles, "file-saved")[0]["path"], "~/Downloads/Tovrin Transfers/up.bin");
  const std::string folder = transfers / "Tovrin Transfers";
  EXPECT_EQ(rig::ReadText(folder + "/up.bin"), content);

  // The chooser picks the file just stored; this browser has not said it takes binary.
  picked = folder + "/up.bin";
  ASSERT_TRUE(peer->Send(kFiles, json{{"type", "file-pick"}}));
  ASSERT_TRUE(until([&] { return !peer->Received(kFiles, "file-offer").empty(); }));
  json offer = peer->Received(kFiles, "file-offer")[0];
  EXPECT_EQ(offer["name"], "up.bin");
  EXPECT_EQ(offer["size"], content.size());
  ASSERT_TRUE(peer->Send(kFiles, json{{"type", "file-ready"}, {"id", offer["id"]}}));
  std::size_t acked = 0;
  ASSERT_TRUE(until([&] {
    auto chunks = peer->Received(kFiles, "file-chunk");
    for (; acked < chunks.size(); ++acked) {
      peer->Send(kFiles, json{{"type", "file-ack"}, {"id", offer["id"]}, {"index", acked}});
    }
    return !peer->Received(kFiles, "file-complete").empty();
  }));
  std::string received;
  for (const auto& c : peer->Received(kFiles, "file-chunk")) {
    received += *base::Base64Decode(c["data"].get<std::string>());
  }
  EXPECT_EQ(received, content);
  ASSERT_TRUE(peer->Send(kFiles, json{{"type", "file-received"}, {"id", offer["id"]}}));

  // An upload under way when the session stops leaves nothing.
  ASSERT_TRUE(peer->Send(
      kFiles, json{{"type", "file-offer"}, {"id", id}, {"name", "up.bin"}, {"size", 10}}));
  ASSERT_TRUE(until([&] { return peer->Received(kFiles, "file-ready").size() == 2; }));
  ASSERT_TRUE(peer->Send(kFiles, *transfer::EncodeBinaryChunk(id, 0, "12345"), true));
  ASSERT_TRUE(until([&] { return peer->Received(kFiles, "file-ack").size() == 3; }));
  loop.Call([&] { session->Stop(); });
  EXPECT_EQ(rig::RunProcess({"/bin/ls", "-A", folder}).out, "up.bin\n");
}

TEST_F(ConnectedSessionTest, UntrustedMessagesAreIgnoredAndTheSessionGoesOn) {
  connect();
  auto keys = watch();
  const std::string bad[] = {
      "not json",
      "[1, 2]",
      "\"pointer\"",
      R"({"type": 5, "seq": 1})",
      R"({"type": "pointer"})",
      R"({"type": "pointer", "seq": "30", "kind": "down", "x": 0.5, "y": 0.5})",
      R"({"type": "pointer", "seq": 1e999})",
      R"({"type": "pointer", "seq": 60, "x": "0.5", "y": 0.5, "kind": "down"})",
      R"({"type": "key", "code": 38, "down": true})",
      R"({"type": "key", "code": "KeyA", "down": "yes"})",
      R"({"type": "scroll", "deltaX": "far", "deltaY": null})",
      R"({"type": "clipboard", "text": 5})",
      R"({"type": "viewport", "width": 10})",
      R"({"type": "quality", "mode": 5, "visible": "no"})",
      R"({"type": "viewer.state", "visible": 1})",
      R"({"type": "capabilities", "cursorChannel": "true", "cursorShapes": 1})",
      R"({"type": "measurement.request"})",
      R"({"type": "release-all", "extra": {"deep": [1, 2, 3]}})",
  };
  for (const auto& m : bad) ASSERT_TRUE(peer->Send(kControl, m));
  settle();
  // Only the well-formed pointer press with an unusable x counted: acknowledged, nothing pressed.
  EXPECT_EQ(acks(), (std::vector<json>{{{"type", "input-ack"}, {"seq", 60}}}));
  EXPECT_EQ(keys->Next(), Events{});
  // Capabilities asked with no key that counts: answered, and no cursor channel.
  EXPECT_EQ(peer->Received(kControl, "capabilities").size(), 1u);
  EXPECT_EQ(peer->Labels().size(), 3u);

  // A flood of moves on the pointer channel: the loop keeps up and the session stays.
  for (int seq = 1000; seq < 4000; ++seq) {
    ASSERT_TRUE(peer->Send(kPointer, pointerMessage("move", seq, (seq % 640) / 640.0, 0.5)));
  }
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "input-status-request"}}));
  settle();
  EXPECT_TRUE(record.with([&] { return record.ends.empty(); }));
  EXPECT_TRUE(peer->IsOpen(kControl));
}

TEST_F(ConnectedSessionTest, InputAndVisibilityDriveTheQualityStates) {
  connect();
  auto statuses = [&] { return peer->Received(kControl, "quality.status"); };
  auto saw = [&](const char* state, const char* reason) {
    return until(
        [&] {
          auto all = statuses();
          return !all.empty() && all.back()["state"] == state && all.back()["reason"] == reason;
        },
        10s);
  };
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "viewer.state"}, {"visible", false}}));
  ASSERT_TRUE(saw("paused", "viewer hidden"));
  EXPECT_EQ(statuses().back()["width"], 0);
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "viewer.state"}, {"visible", true}}));
  ASSERT_TRUE(saw("text", "viewer resumed"));

  ASSERT_TRUE(peer->Send(kControl, json{{"type", "scroll"}, {"deltaY", 10}}));
  ASSERT_TRUE(saw("motion", "scroll"));
  ASSERT_TRUE(saw("idle", "screen stable"));
  ASSERT_TRUE(peer->Send(kControl, pointerMessage("down", 1, 0.5, 0.5)));
  ASSERT_TRUE(peer->Send(kControl, pointerMessage("up", 2, 0.5, 0.5)));
  ASSERT_TRUE(saw("text", "pointer click"));
  ASSERT_TRUE(saw("idle", "screen stable"));
  // A key release is no activity; its press is.
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "key"}, {"code", "KeyA"}, {"down", false}}));
  settle();
  EXPECT_EQ(statuses().back()["state"], "idle");
  ASSERT_TRUE(peer->Send(kControl, json{{"type", "key"}, {"code", "KeyA"}, {"down", true}}));
  ASSERT_TRUE(saw("text", "keyboard"));
}

}  // namespace
}  // namespace tovrin::session
