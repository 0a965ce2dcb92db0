// Everything a browser session needs, on this machine: coturn, the local service, an Xvfb
// display, the local agent added to an account through the service, and headless
// Chromium signed in to that account, driven in JSON lines. Build it in a private network
// (rig/network.h): coturn's port is fixed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rig/line_child.h"
#include "rig/local_service.h"
#include "rig/process.h"
#include "rig/turn_server.h"
#include "rig/xserver.h"

namespace tovrin::rig {

class ViewerWorld {
 public:
  // Throws, saying what did not come up. browserFlags go to Chromium; agentEnv is added to
  // the agent's environment.
  explicit ViewerWorld(int width = 1280, int height = 720,
                       std::vector<std::string> browserFlags = {},
                       std::vector<std::string> agentEnv = {});
  ~ViewerWorld();

  static constexpr const char* kEmail = "viewer@example.com";

  std::string Program() const { return ProgramDir() + "/tovrin-local"; }
  std::vector<std::string> AgentEnv() const;
  // Runs a command of the local program against the agent.
  ProcessResult Command(const std::vector<std::string>& args) const;
  pid_t AgentPID() const { return agent_->pid(); }
  // Quits the agent and starts it again showing another display (the world's own when
  // empty); returns once its status says that text, throws if it does not. (A status
  // that speaks of the desktop does not tell whether signaling is connected yet.)
  void RestartAgent(const std::string& display = "",
                    const std::string& status = "Reachable from your browser");
  std::string AgentLog() const;
  // Brings back what a test may have changed and the world's cases count on: the agent
  // running on the world's own display, added to the account and not paused, the relay not
  // stopped, no session, the screen green, and no choice kept in the browser's storage (the
  // next page opened reads it afresh); throws when the agent cannot be brought back.
  void Reset();
  // Ends the page's session if it is live, at the computer; false when the page does not
  // see it end.
  bool EndSession();
  // The agent's home folder (received files go to its Downloads/Tovrin Transfers).
  const std::string& Home() const { return home_.path(); }
  const XServer& X() const { return *x_; }
  const std::string& DeviceID() const { return deviceID_; }
  // coturn's own process id, for blocking the relay.
  pid_t TurnPID() const;
  // The local service, for killing and restarting it under the agent.
  LocalService& Service() { return *service_; }

  // One command of the browser driver (service/tools/viewer_driver.mjs), such as real
  // mouse or keyboard input; its answer, {"ok":false,"error":...} when none came.
  nlohmann::json Drive(const nlohmann::json& command);
  // Evaluates a JavaScript expression in the viewer page, awaiting a promise:
  // {"ok":true,"value":...} or {"ok":false,"error":...}.
  nlohmann::json Eval(const std::string& expr);
  // Polls an expression until it is true.
  bool Until(const std::string& expr, std::chrono::milliseconds timeout);
  // Opens the viewer page of this computer; false when it does not go live in time.
  bool OpenViewer(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The agent's file chooser (zenity) on the display, driven with xdotool as the person at
  // the computer would: picks path, or closes it. True once the page sees the chooser
  // answered; keys that come while it still starts up, or while its field completes a
  // path, are lost, so they are sent again until then.
  bool PickInChooser(const std::string& path);
  bool CloseChooser();
  bool ChooserShown() const;
  // Milliseconds from calling move (which puts the computer's pointer at x, y of the
  // world's screen) until the page's cursor is there; nothing when it is not within 2 s.
  std::optional<double> CursorShownAfter(int x, int y, const std::function<void()>& move);
  // The pointer moved at the computer, as by the person there.
  void MovePointerAtComputer(int x, int y) const;
  // The page's colour at a point of the video, [r, g, b], or empty.
  std::vector<int> Pixel(int x, int y);
  std::string BrowserErr() const { return browser_->Err(); }

 private:
  // Starts the agent on the display and waits until it answers.
  void startAgent(const std::string& display);
  void quitAgent();
  // Adds the agent to the account as a person would, and waits until it is reachable.
  void add();
  // The screen's colour as built: green, which the picture's tests look for.
  void paintGreen() const;
  void waitStatus(const std::string& text) const;
  std::string xdotool(std::vector<std::string> args) const;
  bool answerChooser(const std::vector<std::vector<std::string>>& keys);

  TempDir home_;
  std::unique_ptr<TurnServer> turn_;
  std::unique_ptr<LocalService> service_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<Child> agent_;
  std::string agentDisplay_;
  std::vector<std::string> agentEnv_;
  std::unique_ptr<LineChild> browser_;
  std::string deviceID_;
  int width_, height_;
};

}  // namespace tovrin::rig
