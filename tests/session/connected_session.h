// A session whose browser, a peer on the same stack, has answered and has the channels
// open over coturn, with a real X server as the desktop.
#pragma once

#include "browser_peer.h"
#include "rig/x_watch.h"
#include "session/session_fixture.h"

namespace tovrin::session {

inline constexpr char kControl[] = "ma.control.v1";
inline constexpr char kPointer[] = "ma.pointer.v1";
inline constexpr char kFiles[] = "ma.files.v1";
inline constexpr char kCursor[] = "ma.cursor.v1";

class ConnectedSessionTest : public RelayedSessionTest {
 protected:
  using RelayedSessionTest::RelayedSessionTest;

  // A session whose browser has the channels open. edit changes the answer the session
  // gets (the peer keeps its own).
  void connect(const std::function<std::string(std::string)>& edit = {}) {
    record.with([&] {
      record.signals.clear();
      return 0;
    });
    handed_ = 0;
    startRelayed();
    ASSERT_TRUE(rig::Eventually([&] { return !signalsOf("offer").empty(); }, 10s));
    peer = std::make_unique<BrowserPeer>(json::parse(turn.IceServerJSON("browser")));
    std::string answer = peer->Answer(signalsOf("offer")[0]["sdp"], takeVideo);
    ASSERT_FALSE(answer.empty());
    if (edit) answer = edit(answer);
    loop.Call([&] { session->HandleSignal({{"type", "answer"}, {"sdp", answer}}); });
    ASSERT_TRUE(until([&] { return peer->IsOpen(kControl) && peer->IsOpen(kPointer); }, 30s))
        << turn.Log();
  }

  // Waits while handing the candidates over both ways.
  bool until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    return rig::Eventually(
        [&] {
          auto mine = signalsOf("ice-candidate");
          for (; handed_ < mine.size(); ++handed_) peer->AddCandidate(mine[handed_]);
          for (auto& c : peer->TakeCandidates()) {
            loop.Call([&] { session->HandleSignal(c); });
          }
          return condition();
        },
        timeout);
  }

  // Everything sent on the control channel before has been handled: a pointer message
  // of no kind the session acts on comes back acknowledged, and the channel is ordered.
  void settle() {
    std::string mark = "mark-" + std::to_string(++marks_);
    ASSERT_TRUE(peer->Send(
        kControl, json{{"type", "pointer"}, {"kind", "mark"}, {"seq", 0}, {"clientTime", mark}}));
    ASSERT_TRUE(until([&] {
      for (const auto& ack : peer->Received(kControl, "input-ack")) {
        if (ack.value("clientTime", json()) == mark) return true;
      }
      return false;
    }));
  }

  // The acknowledgements other than settle's marks.
  std::vector<json> acks() {
    std::vector<json> out;
    for (auto& ack : peer->Received(kControl, "input-ack")) {
      if (ack.value("clientTime", json()).is_string()) continue;
      out.push_back(ack);
    }
    return out;
  }

  std::optional<desktop::Point> pointer() { return desktop->Pointer(); }

  // Waits for n more messages of a type than were there when called.
  bool more(const char* label, const char* type, std::size_t n = 1) {
    std::size_t before = peer->Received(label, type).size();
    return until([&] { return peer->Received(label, type).size() >= before + n; });
  }

  std::unique_ptr<rig::InputBatches> watch() {
    return std::make_unique<rig::InputBatches>(
        x.display(), [this](int x, int y) { (void)desktop->MovePointer(x, y); });
  }

  rig::ProcessResult paste() {
    return rig::RunProcess({"xclip", "-selection", "clipboard", "-o"}, {x.DisplayEnv()});
  }

  // xclip owns the clipboard with this text until it goes.
  std::unique_ptr<rig::Child> copy(const std::string& text) {
    std::string file = dir / ("copy" + std::to_string(copies_++));
    rig::WriteText(file, text);
    std::uint64_t before = desktop->ClipboardSerial();
    auto owner = std::make_unique<rig::Child>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet", file},
        rig::EnvChanges{x.DisplayEnv()});
    EXPECT_TRUE(rig::Eventually([&] { return desktop->ClipboardSerial() > before; }));
    return owner;
  }

  rig::TempDir dir;
  std::unique_ptr<BrowserPeer> peer;
  bool takeVideo = false;  // the peer receives the video, so that frames are encoded

 private:
  std::size_t handed_ = 0;
  int marks_ = 0;
  int copies_ = 0;
};

}  // namespace tovrin::session
