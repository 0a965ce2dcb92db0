// Agents as real processes, driven through the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "rig/dbus.h"
#include "rig/process.h"
#include "rig/small_folder.h"
#include "rig/terminal.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Home {
  rig::TempDir dir;
  rig::EnvChanges env(rig::EnvChanges extra = {}) const {
    rig::EnvChanges e{"HOME=" + dir.path(),
                      "XDG_CONFIG_HOME=" + (dir / "config"),
                      "XDG_RUNTIME_DIR=" + (dir / "run"),
                      "XDG_STATE_HOME=" + (dir / "state"),
                      "-DBUS_SESSION_BUS_ADDRESS",
                      "-TOVRIN_RESTARTED_FOR_UPDATE"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::string socket(const std::string& program) const {
    return dir / ("run/" + program + "/control.sock");
  }
  std::string log(const std::string& program) const {
    return dir / ("state/" + program + "/" + program + ".log");
  }
};

std::string program(const std::string& name) { return rig::ProgramDir() + "/" + name; }

rig::ProcessResult run(const Home& h, const std::string& prog, std::vector<std::string> args,
                       rig::EnvChanges extra = {}) {
  args.insert(args.begin(), program(prog));
  return rig::RunProcess(args, h.env(std::move(extra)));
}

bool answers(const Home& h, const std::string& prog) {
  return run(h, prog, {"status"}).status == 0;
}

TEST(AgentProcessTest, ASecondAgentSaysSoAndLeavesTheLogAlone) {
  Home h;
  rig::Child first({program("tovrin-local"), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); })) << first.Err();
  std::string logBefore = rig::ReadText(h.log("tovrin-local"));
  auto second = run(h, "tovrin-local", {"run"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "Tovrin is already running.\n");
  EXPECT_EQ(rig::ReadText(h.log("tovrin-local")), logBefore);
  EXPECT_TRUE(answers(h, "tovrin-local"));
}

// The configured deployment's program (production unless configured otherwise) beside
// tovrin-local.
TEST(AgentProcessTest, TheMainProgramAndLocalRunSideBySide) {
  const std::string main = MAIN_PROGRAM;
  if (main == "tovrin-local") GTEST_SKIP() << "this build has only the local program";
  Home h;
  rig::Child local({program("tovrin-local"), "run"}, h.env());
  rig::Child other({program(main), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local") && answers(h, main); }));
  EXPECT_TRUE(fs::exists(h.log(main)));
  EXPECT_TRUE(fs::exists(h.log("tovrin-local")));
  EXPECT_EQ(run(h, main, {"quit"}).status, 0);
  EXPECT_EQ(other.Wait(10s), 0);
  EXPECT_TRUE(answers(h, "tovrin-local"));
}

TEST(AgentProcessTest, ACrashedAgentsSocketIsReused) {
  Home h;
  {
    rig::Child crashed({program("tovrin-local"), "run"}, h.env());
    ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
    crashed.Signal(SIGKILL);
    crashed.Wait(10s);
  }
  ASSERT_TRUE(fs::exists(h.socket("tovrin-local")));
  rig::Child next({program("tovrin-local"), "run"}, h.env());
  EXPECT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); })) << next.Err();
}

TEST(AgentProcessTest, TerminationEndsCleanlyAndRemovesTheSocket) {
  Home h;
  rig::Child agent({program("tovrin-local"), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
  agent.Signal(SIGTERM);
  agent.Signal(SIGTERM);  // a second one does nothing more
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_FALSE(fs::exists(h.socket("tovrin-local")));
  EXPECT_NE(rig::ReadText(h.log("tovrin-local")).find(" stopped\n"), std::string::npos);
}

TEST(AgentProcessTest, QuitAnswersThenTheAgentEnds) {
  Home h;
  rig::Child agent({program("tovrin-local"), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
  auto quit = run(h, "tovrin-local", {"quit"});
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.out, "Tovrin quit. Browsers can't reach this computer until it runs again.\n");
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST(AgentProcessTest, StatusNeedsARunningAgentWhilePauseStartsOne) {
  Home h;
  auto status = run(h, "tovrin-local", {"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "Tovrin isn't running. Start it with: tovrin-local\n");
  EXPECT_FALSE(fs::exists(h.socket("tovrin-local")));

  auto pause = run(h, "tovrin-local", {"pause", "extra"});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_NE(pause.out.find("Status         Not reachable until it's added to an account\n"),
            std::string::npos)
      << pause.out;
  auto shown = run(h, "tovrin-local", {"keep-reachable", "on"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("Keep reachable On\n"), std::string::npos) << shown.out;
  EXPECT_EQ(run(h, "tovrin-local", {"quit"}).status, 0);
  EXPECT_TRUE(rig::Eventually([&] { return !fs::exists(h.socket("tovrin-local")); }));
}

TEST(AgentProcessTest, AReplacedProgramFileRestartsTheAgentWithTheUpdateNotice) {
  Home h;
  std::string bin = h.dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(program("tovrin-local"), bin + "/tovrin-local");
  rig::Child agent({bin + "/tovrin-local", "run"}, h.env({"TOVRIN_UPGRADE_CHECK_MS=50"}));
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
  EXPECT_EQ(run(h, "tovrin-local", {"status"}).out.find("Updated to"), std::string::npos);

  // Install a new copy the way package managers do: a new file renamed over the old.
  fs::copy_file(program("tovrin-local"), bin + "/tovrin-local.new");
  fs::rename(bin + "/tovrin-local.new", bin + "/tovrin-local");
  std::string shown;
  EXPECT_TRUE(rig::Eventually([&] {
    auto r = run(h, "tovrin-local", {"status"});
    shown = r.out;
    return r.out.rfind("Updated to Tovrin Local 0.1.0-286.\n\n", 0) == 0;
  })) << shown;
  // The same process carries on.
  EXPECT_FALSE(agent.Wait(0ms).has_value());
  EXPECT_NE(
      rig::ReadText(h.log("tovrin-local")).find("a new version was installed; restarting into it"),
      std::string::npos);
  EXPECT_EQ(run(h, "tovrin-local", {"quit"}).status, 0);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST(AgentProcessTest, RemoveWithoutATerminalAsksNothing) {
  Home h;
  rig::Child agent({program("tovrin-local"), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
  auto remove = run(h, "tovrin-local", {"remove"});
  EXPECT_EQ(remove.out.find("[y/N]"), std::string::npos);
  EXPECT_EQ(remove.status, 1);  // not added, so the agent refuses
}

TEST(AgentProcessTest, EachCommandSendsItsArgumentAndShowsTheAnswer) {
  Home h;
  rig::Child agent({program("tovrin-local"), "run"}, h.env());
  ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); }));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outHas, err;
  } cases[] = {
      // The agent judges the reason, before whether the computer is added.
      {{"report", "other"}, 1, "", "unknown report reason \"other\"\n"},
      {{"replace-key"}, 1, "", "This computer isn't added to an account.\n"},
      {{"open-at-login", "on"}, 0, "\nOpen at login  On\n", ""},
      {{"open-at-login", "off"}, 0, "\nOpen at login  Off\n", ""},
      {{"keep-reachable", "off"}, 0, "\nKeep reachable Off\n", ""},
      {{"resume"}, 0, "Status         Not reachable until it's added to an account\n", ""},
      {{"disconnect"}, 0, "Computer       ", ""},
      {{"reconnect"}, 0, "Computer       ", ""},
  };
  for (const auto& c : cases) {
    auto r = run(h, "tovrin-local", c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.outHas.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    }
    // The agent may run from a copy of the program in memory: the entry it writes names
    // the program's file.
    if (c.args == std::vector<std::string>{"open-at-login", "on"}) {
      EXPECT_NE(rig::ReadText(h.dir / "config/autostart/tovrin-local.desktop")
                    .find("\nExec=" + std::filesystem::canonical(program("tovrin-local")).string() +
                          " run"),
                std::string::npos);
    }
  }
  EXPECT_EQ(run(h, "tovrin-local", {"quit"}).status, 0);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST(AgentProcessTest, RemoveAtATerminalAsksFirstAndANoSendsNothing) {
  Home h;
  rig::Terminal t({program("tovrin-local"), "remove"},
                  {"HOME=" + h.dir.path(), "PATH=/usr/bin:/bin", "TERM=dumb",
                   "XDG_CONFIG_HOME=" + (h.dir / "config"), "XDG_RUNTIME_DIR=" + (h.dir / "run"),
                   "XDG_STATE_HOME=" + (h.dir / "state")});
  ASSERT_TRUE(
      t.WaitFor("Remove this computer from its account? Browsers won't be able to reach "
                "it until it's added again. [y/N] "))
      << t.Output();
  ASSERT_TRUE(t.Type("n\n"));
  EXPECT_EQ(t.Wait(10s), 0);
  // Nothing follows the echoed answer: read to the end, which no text marks.
  EXPECT_FALSE(t.WaitFor("(the end)", 2s));
  EXPECT_TRUE(t.Output().ends_with("[y/N] n\r\n")) << t.Output();
  // Declined before the agent was needed: none was started.
  EXPECT_FALSE(fs::exists(h.socket("tovrin-local")));
  if (fs::exists(h.socket("tovrin-local"))) run(h, "tovrin-local", {"quit"});
}

TEST(AgentProcessTest, NoArgumentStartsTheAgentAndOpensTheWindowProgram) {
  Home h;
  // Without a display the window program beside the build cannot open its window.
  auto r = run(h, "tovrin-local", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("Usage"), std::string::npos);
  EXPECT_NE(r.err.find("Couldn't open the Tovrin window (exit status 1). The command line still "
                       "works: tovrin-local status\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(answers(h, "tovrin-local"));
  EXPECT_EQ(run(h, "tovrin-local", {"quit"}).status, 0);
}

// A settings folder that can't be written: each change says so, the settings file keeps its
// last good content whole, no temporary file stays, and once the folder is writable again
// the next change is saved and the message goes.
TEST(AgentProcessTest, AFullOrReadOnlySettingsFolderLosesNothing) {
  struct Case {
    const char* name;
    bool (*fault)(rig::SmallFolder&);
    void (*undo)(rig::SmallFolder&);
  } cases[] = {
      {"full", [](rig::SmallFolder& f) { return f.Fill(); }, [](rig::SmallFolder& f) { f.Free(); }},
      {"read-only", [](rig::SmallFolder& f) { return f.ReadOnly(true); },
       [](rig::SmallFolder& f) { f.ReadOnly(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    rig::SmallFolder config(h.dir / "config", 256 * 1024);
    if (!config.Problem().empty()) GTEST_SKIP() << config.Problem();
    const std::string dir = h.dir / "config/tovrin-local";
    const std::string settings = dir + "/settings.json";
    rig::Child agent({program("tovrin-local"), "run"}, h.env());
    ASSERT_TRUE(rig::Eventually([&] { return answers(h, "tovrin-local"); })) << agent.Err();
    ASSERT_EQ(run(h, "tovrin-local", {"keep-reachable", "off"}).status, 0);
    const std::string saved = rig::ReadText(settings);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved.find("keepReachable"), std::string::npos) << saved;

    ASSERT_TRUE(c.fault(config));
    const std::string unsaved = "Couldn't save a change to " + dir;
    for (std::vector<std::string> change :
         {std::vector<std::string>{"pause"}, {"keep-reachable", "on"}}) {
      auto r = run(h, "tovrin-local", change);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(unsaved), std::string::npos) << change[0] << ": " << r.out;
    }
    auto login = run(h, "tovrin-local", {"open-at-login", "on"});
    EXPECT_EQ(login.status, 1);
    EXPECT_NE(login.err.find("Check that ~/.config/autostart is writable"), std::string::npos)
        << login.err;
    EXPECT_EQ(rig::ReadText(settings), saved);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.lock", "settings.json"}));

    c.undo(config);
    auto resumed = run(h, "tovrin-local", {"resume"});
    EXPECT_EQ(resumed.out.find(unsaved), std::string::npos) << resumed.out;
    std::string now = rig::ReadText(settings);
    // Keep reachable was asked for while the folder could not be written.
    EXPECT_NE(now.find("\"keepReachable\": true"), std::string::npos) << now;
    EXPECT_EQ(run(h, "tovrin-local", {"quit"}).status, 0);
    EXPECT_EQ(agent.Wait(10s), 0);
  }
}

// The status icon of a real agent, as a tray host on its session bus sees it: "Open
// Tovrin" runs the window program (which, with no display here, fails, and its failure is
// logged with what it said), and "Quit Tovrin" ends the agent.
TEST(AgentProcessTest, TheStatusIconOpensTheWindowAndQuits) {
  Home h;
  rig::DBusBus bus;
  rig::SniWatcher watcher(bus);
  // A display nothing serves: otherwise the agent would find the X server of a test that
  // runs beside this one, and the window program could open there.
  rig::Child agent({program("tovrin-local"), "run", "--display", ":4242"},
                   h.env({bus.EnvChange()}));
  ASSERT_TRUE(rig::Eventually([&] { return !watcher.Items().empty(); })) << agent.Err();
  auto conn = bus.Connect();
  auto menu = sdbus::createProxy(*conn, watcher.Items().back(), "/MenuBar");
  auto click = [&](std::int32_t id) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}),
                       std::uint32_t{0});
  };
  click(2);
  ASSERT_TRUE(rig::Eventually([&] {
    return rig::ReadText(h.log("tovrin-local")).find("open window: exit status 1: ") !=
           std::string::npos;
  })) << rig::ReadText(h.log("tovrin-local"));
  EXPECT_NE(rig::ReadText(h.log("tovrin-local"))
                .find("tovrin_app.py: cannot open a window on this display"),
            std::string::npos)
      << rig::ReadText(h.log("tovrin-local"));
  click(7);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
}

}  // namespace
}  // namespace tovrin::cli
