// A session on the agent's loop as the model hosts it, and what it tells its creator; with
// a relay and a real desktop for the sessions that connect.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/loop.h"
#include "desktop/desktop.h"
#include "rig/turn_server.h"
#include "rig/xserver.h"
#include "session/session.h"

namespace tovrin::session {

using namespace std::chrono_literals;
using nlohmann::json;

// What a session told its creator, in order.
struct Record {
  std::mutex mu;
  std::vector<json> signals;
  std::vector<std::string> ends;  // "type|reason|message"
  std::vector<bool> states;

  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// A desktop that never had a screen: the seam where the model hands a session its desktop.
class NoScreen : public desktop::Desktop {
 public:
  explicit NoScreen(desktop::SessionKind kind) : kind_(kind) {}
  base::Status Button(int, bool) override { return base::Error("no desktop"); }
  desktop::Capabilities Capabilities() override { return {false, false, false, kind_, ""}; }
  base::Result<frame::WritableFrame> Capture() override { return base::Error("no desktop"); }
  std::optional<std::string> Clipboard(std::chrono::nanoseconds) override { return {}; }
  std::uint64_t ClipboardSerial() override { return 0; }
  void Close() override {}
  std::optional<desktop::Cursor> Cursor() override { return {}; }
  base::Status Key(const std::string&, bool, desktop::Modifiers) override {
    return base::Error("no desktop");
  }
  base::Status MovePointer(int, int) override { return base::Error("no desktop"); }
  std::optional<desktop::Point> Pointer() override { return {}; }
  void ReleaseAll() override { ++released; }
  base::Status Resize(int, int) override { return base::Error("no desktop"); }
  base::Status RestoreSize() override { return {}; }
  desktop::Screen Screen() override { return {}; }
  base::Status Scroll(double, double) override { return base::Error("no desktop"); }
  base::Status SetClipboard(const std::string&) override { return base::Error("no desktop"); }
  double TakeDamage() override { return 0; }
  bool OnChange(std::function<void()>) override { return false; }
  void WakeScreen() override {}
  int released = 0;

 private:
  desktop::SessionKind kind_;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : loopThread_([this] { loop.Run(); }) {}
  ~SessionTest() override {
    loop.Call([this] { session.reset(); });
    loop.Stop();
  }

  void create(std::shared_ptr<desktop::Desktop> d, json iceServers = json::array()) {
    Options o;
    o.IceServers = ParseIceServers(iceServers, "localhost");
    o.Surface = surface;
    o.Desktop = std::move(d);
    o.Encoders = encode::NewEncoderFactory();
    o.Loop = &loop;
    o.TransferDirectory = transfers / "Tovrin Transfers";
    o.TransferDisplay = "~/Downloads/Tovrin Transfers";
    o.PickFile = [this](std::stop_token) -> base::Result<std::optional<std::string>> {
      return picked;
    };
    o.Background = &background;
    loop.Call([&] {
      session = New(std::move(o));
      session->OnSignal = [this](json m) { record.with([&] { record.signals.push_back(m); }); };
      session->OnEnd = [this](const std::string& type, const std::string& message,
                              const std::string& reason) {
        record.with([&] { record.ends.push_back(type + "|" + reason + "|" + message); });
      };
      session->OnState = [this](bool up) { record.with([&] { record.states.push_back(up); }); };
    });
  }
  std::vector<json> signalsOf(const std::string& type) {
    return record.with([&] {
      std::vector<json> out;
      for (const auto& m : record.signals) {
        if (m.value("type", "") == type) out.push_back(m);
      }
      return out;
    });
  }

  base::Loop loop;
  base::TaskGroup background;  // the sessions' slow reads
  json surface;                // the announcement's, for the sessions created from here on
  Record record;
  std::unique_ptr<Session> session;
  rig::TempDir transfers;
  std::optional<std::string> picked;  // what the file chooser answers

 private:
  std::jthread loopThread_;
};

class RelayedSessionTest : public SessionTest {
 protected:
  explicit RelayedSessionTest(const rig::XServerOptions& screen = rig::XServerOptions().Size(640,
                                                                                             480))
      : turn("test-secret"), x(screen) {
    auto opened = desktop::Open(x.display());
    if (!opened) throw std::runtime_error(opened.error().Message());
    desktop = std::move(*opened);
  }
  ~RelayedSessionTest() override {
    loop.Call([this] { session.reset(); });
    desktop->Close();
  }
  void startRelayed() {
    create(desktop, json::array({json::parse(turn.IceServerJSON("test"))}));
    loop.Call([&] { session->Start(); });
  }

  rig::TurnServer turn;
  rig::XServer x;
  std::shared_ptr<desktop::Desktop> desktop;
};

}  // namespace tovrin::session
