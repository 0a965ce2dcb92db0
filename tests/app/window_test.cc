// The Tovrin window as a person uses it: started by the program with no command on an Xvfb
// display, against a real agent and the local service, its buttons pressed through the
// accessibility tree (at-spi2-core on a private session bus) and its effects read back with
// the command line. The world is built once; the tests run in order on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "rig/dbus.h"
#include "rig/line_child.h"
#include "rig/local_service.h"
#include "rig/process.h"
#include "rig/xserver.h"

extern char** environ;

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kProgram = "tovrin-local";

struct World {
  rig::TempDir home;
  rig::XServer x;
  rig::DBusBus bus;
  rig::LocalService service{{"--poll-interval", "1"}};
  std::unique_ptr<rig::Child> accessibility;
  std::unique_ptr<rig::Child> window;  // the program with no command, which runs the window
  std::unique_ptr<rig::LineChild> driver;

  World() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // The web pages the agent opens are written down instead of shown in a browser.
    std::filesystem::create_directories(home / "bin");
    rig::WriteText(home / "bin/xdg-open",
                   "#!/bin/sh\necho \"$1\" >> \"" + (home / "opened") + "\"\n");
    std::filesystem::permissions(home / "bin/xdg-open", std::filesystem::perms::owner_all);
    // The accessibility bus the window registers on and the driver reads.
    accessibility = std::make_unique<rig::Child>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
        env());
    if (!rig::Eventually([&] { return std::filesystem::exists(home / "run/at-spi"); })) {
      throw std::runtime_error("no accessibility bus: " + accessibility->Err());
    }
    window = std::make_unique<rig::Child>(std::vector<std::string>{program()}, env());
    std::vector<std::string> full;
    for (char** e = environ; *e != nullptr; ++e) full.emplace_back(*e);
    for (const auto& change : env()) full.push_back(change);
    driver = std::make_unique<rig::LineChild>(
        std::vector<std::string>{"/usr/bin/python3", TOVRIN_ATSPI_DRIVER, kProgram}, full);
  }
  ~World() {
    rig::RunProcess({program(), "quit"}, env());
    driver.reset();
    if (window) {
      // The window program first, then the program that waits for it.
      std::ifstream children("/proc/" + std::to_string(window->pid()) + "/task/" +
                             std::to_string(window->pid()) + "/children");
      for (pid_t pid; children >> pid;) ::kill(pid, SIGTERM);
      window->Wait(5s);
    }
    window.reset();
    if (accessibility) {
      accessibility->Signal(SIGTERM);
      accessibility->Wait(5s);
    }
    accessibility.reset();
  }

  std::string program() const { return rig::ProgramDir() + "/" + kProgram; }
  rig::EnvChanges env() const {
    return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / "config"),
            "XDG_RUNTIME_DIR=" + (home / "run"), "XDG_STATE_HOME=" + (home / "state"),
            "PATH=" + (home / "bin") + ":/usr/bin:/bin", x.DisplayEnv(), bus.EnvChange(),
            "-SSH_CONNECTION",
            // Nothing of the machine's own desktop settings or file systems.
            "GSETTINGS_BACKEND=memory", "GIO_USE_VFS=local",
            "TOVRIN_LOCAL_SERVER_URL=" + service.ServerURL(),
            "TOVRIN_LOCAL_APP_URL=" + service.AppURL()};
  }
  std::string socketPath() const { return home / "run/tovrin-local/control.sock"; }
};

World* world = nullptr;
std::string worldProblem;

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      world = new World();
    } catch (const std::exception& e) {
      worldProblem = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_NE(world, nullptr) << worldProblem; }
  // Python prints what it did not expect and carries on; that is a fault all the same.
  void TearDown() override {
    if (world == nullptr) return;
    EXPECT_EQ(world->window->Err().find("Traceback"), std::string::npos) << world->window->Err();
  }

  json ask(const json& request) {
    if (!world->driver->Send(request.dump())) return json{{"ok", false}, {"error", "no driver"}};
    auto line = world->driver->ReadLine(10s);
    if (!line) return json{{"ok", false}, {"error", "driver: " + world->driver->Err()}};
    return json::parse(*line);
  }
  // What the window shows: every visible widget.
  json nodes() { return ask({{"op", "dump"}}).value("nodes", json::array()); }
  std::optional<json> node(const std::string& name, const std::string& role = "") {
    for (const auto& n : nodes()) {
      if (n["name"] == name && (role.empty() || n["role"] == role)) return n;
    }
    return std::nullopt;
  }
  std::string shown() {
    std::string all;
    for (const auto& n : nodes())
      all += n["role"].get<std::string>() + ": " + n["name"].get<std::string>() + "\n";
    return all;
  }
  bool showsEventually(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    return rig::Eventually([&] { return node(name).has_value(); }, timeout);
  }
  // Presses the named button (or check box) once it is there and can be pressed.
  void press(const std::string& name, const std::string& role = "push button") {
    json answer;
    bool pressed = rig::Eventually([&] {
      answer = ask({{"op", "press"}, {"name", name}, {"role", role}});
      return answer.value("ok", false);
    });
    ASSERT_TRUE(pressed) << name << ": " << answer.dump() << "\n" << shown();
  }
  void typeName(const std::string& text) {
    json answer = ask({{"op", "set-text"}, {"name", "Computer name"}, {"text", text}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  // The code the window shows, without its hyphen; empty until one shows.
  std::string shownCode() {
    static const std::regex displayed("^([A-Z0-9]{4})-([A-Z0-9]{4})$");
    for (const auto& n : nodes()) {
      std::smatch m;
      std::string name = n["name"];
      if (std::regex_match(name, m, displayed)) return m[1].str() + m[2].str();
    }
    return "";
  }
  std::string agentLog() {
    return rig::ReadText(world->home / "state/tovrin-local/tovrin-local.log");
  }
  std::string status() { return rig::RunProcess({world->program(), "status"}, world->env()).out; }
  bool statusSaysEventually(const std::string& text) {
    return rig::Eventually([&] { return status().find(text) != std::string::npos; });
  }
};

TEST_F(WindowTest, TheProgramWithNoCommandStartsTheAgentAndShowsItsStatus) {
  ASSERT_TRUE(showsEventually("Not reachable until it's added to an account", 20s)) << shown();
  EXPECT_TRUE(std::filesystem::exists(world->socketPath()));
  EXPECT_TRUE(node("Not added")) << shown();
  EXPECT_TRUE(node("X11 on " + world->x.display() + " (The X.Org Foundation)")) << shown();
  EXPECT_TRUE(node("Version 0.1.0-286")) << shown();
  // The window stays open: the program waits for it.
  EXPECT_FALSE(world->window->Wait(0ms)) << world->window->Err();
}

TEST_F(WindowTest, RenameShowsTheAgentsAnswer) {
  const std::string longName(100, 'x');
  struct Case {
    std::string typed;
    std::string statusLine;  // in the command line's report afterwards
    std::string windowShows;
  } cases[] = {
      {"  Desk 7 ", "Computer       Desk 7\n", "Desk 7"},
      // The agent keeps the first 80 characters of a longer name.
      {longName, "Computer       " + longName.substr(0, 80) + "\n", longName.substr(0, 80)},
      {"   ", "Computer       " + longName.substr(0, 80) + "\n", "Enter a name for this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    typeName(c.typed);
    press("Rename");
    EXPECT_TRUE(statusSaysEventually(c.statusLine)) << status();
    EXPECT_TRUE(rig::Eventually([&] {
      for (const auto& n : nodes()) {
        if (n["name"] == c.windowShows || n["text"] == c.windowShows) return true;
      }
      return false;
    })) << shown();
  }
  // The error goes when dismissed.
  press("Dismiss");
  EXPECT_TRUE(rig::Eventually([&] { return !node("Enter a name for this computer."); })) << shown();
}

TEST_F(WindowTest, AddOffersTheServerChoiceAndSaysWhyOneIsRefused) {
  // The field shows the server in use, as the command line's status does.
  EXPECT_TRUE(rig::Eventually([&] {
    auto n = node("Server address");
    return n && (*n)["text"] == world->service.ServerURL();
  })) << shown();
  EXPECT_TRUE(statusSaysEventually("Server         " + world->service.ServerURL() + "\n"))
      << status();
  json typed = ask({{"op", "set-text"}, {"name", "Server address"}, {"text", "http://192.0.2.7"}});
  ASSERT_TRUE(typed.value("ok", false)) << typed.dump();
  press("Add to an account");
  // The agent checks what was typed and refuses before anything starts.
  EXPECT_TRUE(
      showsEventually("Only a server on this computer can be reached over plain http://. Use "
                      "https://."))
      << shown();
  EXPECT_FALSE(node("Open approval page")) << shown();
  EXPECT_TRUE(statusSaysEventually("Account        Not added")) << status();
  // The cases after this one add to the server in use.
  typed =
      ask({{"op", "set-text"}, {"name", "Server address"}, {"text", world->service.ServerURL()}});
  ASSERT_TRUE(typed.value("ok", false)) << typed.dump();
  press("Dismiss");
}

TEST_F(WindowTest, AddsTheComputerWithTheCodeAndAllowAfterApproval) {
  press("Add to an account");
  ASSERT_TRUE(showsEventually("Open approval page")) << shown();
  std::string userCode;
  ASSERT_TRUE(rig::Eventually([&] { return !(userCode = shownCode()).empty(); }))
      << shown() << status() << world->window->Err();
  EXPECT_TRUE(node("Cancel")) << shown() << agentLog();
  press("Open approval page");
  EXPECT_TRUE(rig::Eventually([&] {
    return rig::ReadText(world->home / "opened") ==
           world->service.AppURL() + "/device?user_code=" + userCode + "\n";
  })) << rig::ReadText(world->home / "opened");

  ASSERT_EQ(world->service.Decide(userCode, "new@example.com", "approve"), 200);
  ASSERT_TRUE(rig::Eventually([&] {
    return shown().find("new@example.com approved adding this computer.") != std::string::npos;
  })) << shown();
  // A new account: Allow waits while the warning counts down. The buttons reach the
  // accessibility tree one by one, after the text above them.
  std::optional<json> allow;
  ASSERT_TRUE(rig::Eventually([&] { return (allow = node("Allow")).has_value(); })) << shown();
  EXPECT_FALSE((*allow)["sensitive"].get<bool>());
  EXPECT_TRUE(showsEventually("Don't allow")) << shown();
  EXPECT_TRUE(showsEventually("Report")) << shown();
  ASSERT_TRUE(rig::Eventually(
      [&] {
        auto a = node("Allow");
        return a && (*a)["sensitive"].get<bool>();
      },
      15s))
      << shown();
  press("Allow");
  ASSERT_TRUE(showsEventually("new@example.com")) << shown();
  EXPECT_TRUE(statusSaysEventually("Account        new@example.com\n")) << status();
  EXPECT_FALSE(node("Add to an account")) << shown();
}

TEST_F(WindowTest, PauseAndResumeChangeWhatTheCommandLineSays) {
  press("Pause");
  EXPECT_TRUE(statusSaysEventually("Status         Paused: browsers can't connect\n")) << status();
  EXPECT_TRUE(showsEventually("Paused: browsers can't connect")) << shown();
  press("Resume");
  EXPECT_TRUE(rig::Eventually([&] { return status().find("Paused") == std::string::npos; }))
      << status();
  EXPECT_TRUE(showsEventually("Pause")) << shown();
}

TEST_F(WindowTest, SwitchesFollowTheAgent) {
  // Each switch is pressed twice, from whatever the agent had: adding the computer turns
  // Open at login on.
  for (const char* name : {"Keep reachable", "Open at login"}) {
    SCOPED_TRACE(name);
    std::string row = std::string(name) + std::string(15 - std::strlen(name), ' ');
    bool on = status().find(row + "On\n") != std::string::npos;
    for (int i = 0; i < 2; ++i) {
      on = !on;
      press(name, "check box");
      EXPECT_TRUE(statusSaysEventually(row + (on ? "On\n" : "Off\n"))) << status();
      EXPECT_TRUE(rig::Eventually([&] {
        auto n = node(name, "check box");
        return n && (*n)["checked"].get<bool>() == on;
      })) << shown();
    }
  }
}

TEST_F(WindowTest, RemoveAsksFirst) {
  press("Remove");
  ASSERT_TRUE(showsEventually(
      "Remove this computer from its account? Browsers won't be able to reach it until it's "
      "added again."))
      << shown();
  press("Keep");
  EXPECT_TRUE(rig::Eventually([&] { return !node("Keep"); })) << shown();
  EXPECT_NE(status().find("Account        new@example.com\n"), std::string::npos);

  press("Remove");
  press("Remove this computer");
  EXPECT_TRUE(statusSaysEventually("Not added. Run: tovrin-local add")) << status();
  EXPECT_TRUE(
      showsEventually("Removed. This computer can't be reached from your account any more."))
      << shown();
  press("Dismiss");
  EXPECT_TRUE(showsEventually("Add to an account")) << shown();
}

TEST_F(WindowTest, DontAllowEndsTheAdditionWithTheAgentsNotice) {
  press("Add to an account");
  std::string userCode;
  ASSERT_TRUE(rig::Eventually([&] { return !(userCode = shownCode()).empty(); }))
      << shown() << status() << world->window->Err();
  // The account exists now: no countdown.
  ASSERT_EQ(world->service.Decide(userCode, "new@example.com", "approve"), 200);
  press("Don't allow");
  EXPECT_TRUE(showsEventually("Not added. new@example.com can't reach this computer.")) << shown();
  EXPECT_NE(status().find("Not added. Run: tovrin-local add"), std::string::npos);
}

TEST_F(WindowTest, SaysWhenTheAgentQuitsAndReconnects) {
  ASSERT_EQ(rig::RunProcess({world->program(), "quit"}, world->env()).status, 0);
  ASSERT_TRUE(showsEventually("Tovrin isn't running. This window reconnects when it runs again."))
      << shown();
  // It does not restart an agent that was told to quit; its button does.
  EXPECT_FALSE(std::filesystem::exists(world->socketPath()));
  press("Start Tovrin");
  EXPECT_TRUE(showsEventually("Version 0.1.0-286")) << shown();
  EXPECT_TRUE(rig::Eventually([&] { return !node("Start Tovrin"); })) << shown();
  EXPECT_EQ(rig::RunProcess({world->program(), "status"}, world->env()).status, 0);
}

// Stands where the agent's socket is and writes what the test says to the window's watch.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen " + path);
    }
  }
  ~FakeAgent() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Takes the window's connection and reads its request.
  std::string Accept() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    char buf[256];
    ssize_t n = conn_ >= 0 ? ::read(conn_, buf, sizeof buf) : -1;
    return n > 0 ? std::string(buf, n) : "";
  }
  bool Write(const std::string& text) {
    return ::write(conn_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
  int conn_ = -1;
};

TEST_F(WindowTest, SurvivesMalformedLinesOnTheSocket) {
  ASSERT_EQ(rig::RunProcess({world->program(), "quit"}, world->env()).status, 0);
  ASSERT_TRUE(showsEventually("Tovrin isn't running. This window reconnects when it runs again."));
  FakeAgent fake(world->socketPath());
  EXPECT_EQ(fake.Accept(), "{\"command\":\"watch\"}\n");
  const std::string lines[] = {
      "not json\n",
      "[1,2,3]\n",
      "{\"ok\":true,\"status\":\"a text\"}\n",
      "{\"ok\":true,\"status\":{\"deviceName\":7,\"enrolled\":\"yes\",\"desktop\":[],"
      "\"session\":4,\"pendingCode\":{\"displayCode\":false}}}\n",
      std::string(2 << 20, '{') + "\n",
      "\xff\xfe\n",
      "{\"ok\":true,\"status\":{\"deviceName\":\"Still Here\",\"enrolled\":false,\"version\":\"9\","
      "\"desktop\":{\"session\":\"none\"}}}\n",
  };
  for (const auto& line : lines) ASSERT_TRUE(fake.Write(line));
  EXPECT_TRUE(rig::Eventually([&] {
    auto n = node("Computer name");
    return n && (*n)["text"] == "Still Here";
  })) << shown();
  EXPECT_TRUE(node("Version 9")) << shown();
  EXPECT_FALSE(world->window->Wait(0ms)) << world->window->Err();
}

}  // namespace
}  // namespace tovrin::app
