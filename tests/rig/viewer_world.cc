#include "rig/viewer_world.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "rig/terminal.h"

namespace tovrin::rig {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

ViewerWorld::ViewerWorld(int width, int height, std::vector<std::string> browserFlags,
                         std::vector<std::string> agentEnv)
    : agentEnv_(std::move(agentEnv)), width_(width), height_(height) {
  const std::string secret = "viewer-world-turn-secret";
  WriteText(home_ / "turn-secret", secret);
  turn_ = std::make_unique<TurnServer>(secret);
  service_ = std::make_unique<LocalService>(std::vector<std::string>{
      "--poll-interval", "0", "--turn-secret-file", home_ / "turn-secret"});
  x_ = std::make_unique<XServer>(XServerOptions().Size(width, height));
  paintGreen();
  startAgent(x_->display());
  add();

  std::vector<std::string> argv{
      TOVRIN_NODE, std::string(TOVRIN_SERVICE_DIR) + "/tools/viewer_driver.mjs",
      "--app",     service_->AppURL(),
      "--email",   kEmail};
  for (const auto& f : browserFlags) argv.push_back("--chromium-flag=" + f);
  browser_ = std::make_unique<LineChild>(
      argv, std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"});
  auto ready = browser_->ReadLine(60s);
  require(ready && ready->find("\"ready\":true") != std::string::npos,
          "the browser did not come up: " + ready.value_or("") + browser_->Err());
}

ViewerWorld::~ViewerWorld() {
  browser_.reset();
  if (agent_) {
    Command({"quit"});
    agent_->Wait(5s);
  }
}

void ViewerWorld::startAgent(const std::string& display) {
  agentDisplay_ = display;
  agent_ = std::make_unique<Child>(
      std::vector<std::string>{Program(), "run", "--display", agentDisplay_}, AgentEnv());
  // `add` starts an agent of its own when none answers yet, and that one would win.
  require(Eventually([&] { return Command({"status"}).status == 0; }, 20s),
          "the agent did not answer: " + AgentLog());
}

void ViewerWorld::quitAgent() {
  Command({"quit"});
  require(agent_->Wait(10s).has_value(), "the agent did not quit: " + AgentLog());
}

void ViewerWorld::add() {
  // Signing in once first makes the account known, so the question comes without a new
  // account's wait.
  service_->Decide("00000000", kEmail, "approve");
  Terminal terminal({Program(), "add", "Test Desktop"}, AgentEnv());
  require(terminal.WaitFor("Waiting for approval"), "add: " + terminal.Output());
  std::smatch m;
  static const std::regex shown("approve code ([A-Z0-9]{4})-([A-Z0-9]{4})");
  std::string output = terminal.Output();
  require(std::regex_search(output, m, shown), "add printed no code: " + output);
  require(service_->Decide(m[1].str() + m[2].str(), kEmail, "approve") == 200, "approval");
  require(terminal.WaitFor("Allow? Type yes, no, or report: ", 40s), "add: " + terminal.Output());
  require(terminal.Type("yes\n"), "answer the question");
  require(terminal.WaitFor("Added."), "add: " + terminal.Output());
  std::string credential = ReadText(home_ / "config/tovrin-local/credential");
  deviceID_ = credential.substr(0, credential.find(' '));
  waitStatus("Reachable from your browser");
}

void ViewerWorld::paintGreen() const {
  RunProcess({"/usr/bin/xsetroot", "-solid", "#00ff00"}, {x_->DisplayEnv()});
}

void ViewerWorld::waitStatus(const std::string& text) const {
  std::string status;
  bool shown = Eventually(
      [&] {
        status = Command({"status"}).out;
        return status.find(text) != std::string::npos;
      },
      20s);
  require(shown, "the agent's status did not come to say " + text + ": " + status + AgentLog());
}

void ViewerWorld::RestartAgent(const std::string& display, const std::string& status) {
  quitAgent();
  startAgent(display.empty() ? x_->display() : display);
  waitStatus(status);
}

void ViewerWorld::Reset() {
  kill(turn_->PID(), SIGCONT);
  bool restarted = false;
  if (agentDisplay_ != x_->display() || agent_->Wait(0ms)) {
    quitAgent();
    startAgent(x_->display());
    restarted = true;
  } else {
    require(EndSession(), "the page's session did not end: " + AgentLog());
  }
  std::string status = Command({"status"}).out;
  if (status.find("Not added") != std::string::npos) {
    add();
  } else if (status.find("Paused: browsers can't connect") != std::string::npos) {
    Command({"resume"});
    waitStatus("Reachable from your browser");
  } else if (restarted) {
    waitStatus("Reachable from your browser");
  }
  paintGreen();
  require(Eval("localStorage.clear(), true").value("value", json()) == true,
          "the browser's storage was not cleared");
}

bool ViewerWorld::EndSession() {
  if (Eval("!!window.tovrinViewer && window.tovrinViewer.state").value("value", json()) != "live") {
    return true;
  }
  Command({"disconnect"});
  return Until("window.tovrinViewer.state === 'ended'", 20s);
}

std::vector<std::string> ViewerWorld::AgentEnv() const {
  std::vector<std::string> env{
      "HOME=" + home_.path(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (home_ / "config"),
      "XDG_RUNTIME_DIR=" + (home_ / "run"), "XDG_STATE_HOME=" + (home_ / "state"),
      "DISPLAY=" + agentDisplay_,
      "SSH_CONNECTION=1 2 3 4",  // no browser is opened on this desktop
      "TERM=dumb", "TOVRIN_LOCAL_SERVER_URL=" + service_->ServerURL(),
      "TOVRIN_LOCAL_APP_URL=" + service_->AppURL(),
      // What the agent starts (the file chooser) starts no session
      // or accessibility bus of its own that would outlive the test.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus"), "NO_AT_BRIDGE=1"};
  // The stack's own log lines in the agent's log, when the one running the tests asks.
  if (const char* debug = std::getenv("TOVRIN_DEBUG_MEDIA")) {
    env.push_back(std::string("TOVRIN_DEBUG_MEDIA=") + debug);
  }
  env.insert(env.end(), agentEnv_.begin(), agentEnv_.end());
  return env;
}

ProcessResult ViewerWorld::Command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, AgentEnv());
}

std::string ViewerWorld::AgentLog() const {
  return ReadText(home_ / "state/tovrin-local/tovrin-local.log");
}

pid_t ViewerWorld::TurnPID() const { return turn_->PID(); }

json ViewerWorld::Drive(const json& command) {
  browser_->Send(command.dump());
  auto line = browser_->ReadLine(40s);
  if (!line) return json{{"ok", false}, {"error", "no answer: " + browser_->Err()}};
  return json::parse(*line, nullptr, false);
}

json ViewerWorld::Eval(const std::string& expr) { return Drive({{"cmd", "eval"}, {"expr", expr}}); }

bool ViewerWorld::Until(const std::string& expr, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Eval(expr).value("value", json()) == true; }, timeout);
}

bool ViewerWorld::OpenViewer(std::chrono::milliseconds timeout) {
  browser_->Send(json{{"cmd", "open"}, {"device", deviceID_}}.dump());
  auto line = browser_->ReadLine(30s);
  if (!line || !json::parse(*line, nullptr, false).value("ok", false)) return false;
  return Until("!!window.tovrinViewer && window.tovrinViewer.state === 'live'", timeout);
}

std::string ViewerWorld::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return RunProcess(args, {x_->DisplayEnv()}).out;
}

bool ViewerWorld::ChooserShown() const {
  return !xdotool({"search", "--name", "Send a file through Tovrin"}).empty();
}

bool ViewerWorld::answerChooser(const std::vector<std::vector<std::string>>& keys) {
  std::string id;
  bool shown = Eventually(
      [&] {
        // Only a mapped window takes the focus.
        id = xdotool({"search", "--onlyvisible", "--name", "Send a file through Tovrin"});
        return !id.empty();
      },
      30s);
  if (!shown) return false;
  xdotool({"windowfocus", "--sync", id.substr(0, id.find('\n'))});
  for (int i = 0; i < 15; ++i) {
    for (const auto& k : keys) xdotool(k);
    if (Until("window.tovrinViewer.files.transfers().at(-1).phase !== 'choosing'", 2s)) return true;
  }
  return false;
}

bool ViewerWorld::PickInChooser(const std::string& path) {
  return answerChooser({{"key", "--clearmodifiers", "ctrl+l"},
                        {"key", "--clearmodifiers", "ctrl+a"},
                        {"type", "--delay", "5", path},
                        {"key", "Return"}});
}

bool ViewerWorld::CloseChooser() { return answerChooser({{"key", "Escape"}}); }

void ViewerWorld::MovePointerAtComputer(int x, int y) const {
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
}

std::optional<double> ViewerWorld::CursorShownAfter(int x, int y,
                                                    const std::function<void()>& move) {
  // Watched in the page itself, so that the time is the page's and no polling from here
  // adds to it; a timer's 4 ms steps are the resolution.
  char js[768];
  std::snprintf(js, sizeof js, R"((() => {
    const want = [%.17g, %.17g], near = [%.17g, %.17g];
    window.__cursorShown = 0;
    const step = () => {
      const c = window.tovrinViewer.cursor;
      if (Math.abs(c.x - want[0]) < near[0] && Math.abs(c.y - want[1]) < near[1]) {
        window.__cursorShown = performance.timeOrigin + performance.now();
      } else {
        setTimeout(step, 1);
      }
    };
    step();
    return true;
  })())",
                static_cast<double>(x) / width_, static_cast<double>(y) / height_, 0.5 / width_,
                0.5 / height_);
  if (Eval(js).value("value", false) != true) return std::nullopt;
  auto wallMillis = [] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double start = wallMillis();
  move();
  double shown = 0;
  Eventually(
      [&] {
        shown = Eval("window.__cursorShown").value("value", 0.0);
        return shown > 0;
      },
      2s);
  if (shown <= 0) return std::nullopt;
  return shown - start;
}

std::vector<int> ViewerWorld::Pixel(int x, int y) {
  json v = Eval("window.tovrinViewer.pixel(" + std::to_string(x) + "," + std::to_string(y) + ")");
  json value = v.value("value", json::array());
  if (!value.is_array()) return {};
  std::vector<int> out;
  for (const auto& c : value) {
    if (c.is_number()) out.push_back(c.get<int>());
  }
  return out;
}

}  // namespace tovrin::rig
