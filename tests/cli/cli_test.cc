// The program as a real subprocess: what it prints, where, and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "env/env.h"
#include "rig/process.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;

const char* kLocalUsage =
    "Tovrin keeps this computer reachable from your browser.\n"
    "\n"
    "Usage:\n"
    "  tovrin-local                 Open the Tovrin window\n"
    "  tovrin-local add [NAME]      Add this computer to your account\n"
    "  tovrin-local add [NAME] --server https://HOST\n"
    "                        Add it to an account on that server instead\n"
    "  tovrin-local status          Show whether browsers can reach this computer\n"
    "  tovrin-local pause           Stop browsers from connecting until you resume\n"
    "  tovrin-local resume          Let browsers connect again\n"
    "  tovrin-local disconnect      End the session controlling this computer\n"
    "  tovrin-local reconnect       Connect to Tovrin again, for example after another copy "
    "took over\n"
    "  tovrin-local keep-reachable on|off  Keep this computer from sleeping while Tovrin runs\n"
    "  tovrin-local open-at-login on|off  Start Tovrin when you sign in to this desktop\n"
    "  tovrin-local replace-key     Replace this computer's sign-in key\n"
    "  tovrin-local remove          Remove this computer from its account\n"
    "  tovrin-local report asked-to-install|unknown-account|unwanted-access\n"
    "                        Remove this computer and ask Tovrin to review the account\n"
    "  tovrin-local quit            Quit Tovrin (browsers can't connect until it runs again)\n"
    "  tovrin-local run [--display :0]   Run Tovrin in this terminal (what sign-in starts)\n"
    "  tovrin-local version\n";

// A private home with its own XDG folders, so no test touches a real agent.
struct Home {
  rig::TempDir dir;
  rig::EnvChanges env() const {
    return {"HOME=" + dir.path(),
            "XDG_CONFIG_HOME=" + (dir / "config"),
            "XDG_RUNTIME_DIR=" + (dir / "run"),
            "XDG_STATE_HOME=" + (dir / "state"),
            "-TOVRIN_LOCAL_SERVER_URL",
            "-TOVRIN_LOCAL_APP_URL"};
  }
};

std::string program(const std::string& name) { return rig::ProgramDir() + "/" + name; }

TEST(CommandLineTest, AnswersWithTheRightTextStreamAndStatus) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, kLocalUsage, ""},
      {{"help", "extra"}, 0, kLocalUsage, ""},
      {{"-h"}, 0, kLocalUsage, ""},
      {{"Status"}, 2, "", kLocalUsage},
      {{"--status"}, 2, "", kLocalUsage},
      {{"version"}, 0, "Tovrin Local 0.1.0-286 (local)\n", ""},
      {{"--version"}, 0, "Tovrin Local 0.1.0-286 (local)\n", ""},
      {{"report"},
       1,
       "",
       "Say why: tovrin-local report asked-to-install|unknown-account|unwanted-access\n"},
      {{"report", "two", "words"},
       1,
       "",
       "Say why: tovrin-local report asked-to-install|unknown-account|unwanted-access\n"},
      {{"keep-reachable", "ON"}, 1, "", "Use: tovrin-local keep-reachable on|off\n"},
      {{"keep-reachable"}, 1, "", "Use: tovrin-local keep-reachable on|off\n"},
      {{"open-at-login", "on", "now"}, 1, "", "Use: tovrin-local open-at-login on|off\n"},
      // A server that cannot be used is refused before any agent starts.
      {{"add", "Desk", "--server"}, 1, "", "Use: tovrin-local add [NAME] --server https://HOST\n"},
      {{"add", "--server", "http://tovrin.example.org"},
       1,
       "",
       "Only a server on this computer can be reached over plain http://. Use https://.\n"},
      {{"add", "--server=https://tovrin.example.org/app", "Desk"},
       1,
       "",
       "Give the server as https:// and its host name, with a port if it needs one, such as "
       "https://tovrin.example.org.\n"},
      {{"status"}, 1, "", "Tovrin isn't running. Start it with: tovrin-local\n"},
      {{"quit"}, 1, "", "Tovrin isn't running. Start it with: tovrin-local\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program("tovrin-local")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = rig::RunProcess(argv, home.env());
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Neither status nor quit may start an agent.
  EXPECT_FALSE(std::filesystem::exists(home.dir / "run/tovrin-local/control.sock"));
}

// The program of the configured deployment (production unless configured otherwise).
TEST(CommandLineTest, TheMainProgramNamesItself) {
  Home home;
  auto version = rig::RunProcess({program(MAIN_PROGRAM), "version"}, home.env());
  EXPECT_EQ(version.status, 0);
  const env::Environment e =
      env::ForDeployment(MAIN_DEPLOYMENT, [](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(version.out, e.AppName + " 0.1.0-286 (" + MAIN_DEPLOYMENT + ")\n");
  auto usage = rig::RunProcess({program(MAIN_PROGRAM), "Status"}, home.env());
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(
      usage.err.rfind("Tovrin keeps this computer reachable from your browser.\n\nUsage:\n", 0),
      0u);
  EXPECT_NE(
      usage.err.find(std::string("\n  ") + MAIN_PROGRAM + " add [NAME]      Add this computer"),
      std::string::npos);
}

// The program with no command runs the window program it finds: <prefix>/lib/<program>/ first,
// then beside itself. Each case is a copy of the program in a folder of its own.
TEST(CommandLineTest, OpensTheWindowProgramOrSaysWhyNot) {
  const std::string failed = "The command line still works: tovrin-local status\n";
  struct Case {
    std::string name;
    std::string script;  // where the window program is, under the folder
    std::string text;    // empty: none there
    int status;
    std::string err;
  } cases[] = {
      {"installed", "lib/tovrin-local/tovrin_app.py",
       "import sys\nopen(sys.argv[0] + '.ran', 'w').write(' '.join(sys.argv[1:]))\n", 0, ""},
      {"beside", "bin/tovrin_app.py",
       "import sys\nopen(sys.argv[0] + '.ran', 'w').write(' '.join(sys.argv[1:]))\n", 0, ""},
      {"missing", "bin/tovrin_app.py", "", 1,
       "Couldn't open the Tovrin window (exit status 2). " + failed},
      {"broken", "bin/tovrin_app.py", "this is not python(\n", 1,
       "Couldn't open the Tovrin window (exit status 1). " + failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    rig::TempDir prefix;
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::copy_file(program("tovrin-local"), prefix / "bin/tovrin-local");
    std::string script = prefix / c.script;
    if (!c.text.empty()) {
      std::filesystem::create_directories(std::filesystem::path(script).parent_path());
      rig::WriteText(script, c.text);
    }
    auto r = rig::RunProcess({prefix / "bin/tovrin-local"}, home.env());
    EXPECT_EQ(r.status, c.status) << r.err;
    // The window program's own complaint comes first on the shared standard error.
    EXPECT_TRUE(r.err.size() >= c.err.size() &&
                r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 0) {
      EXPECT_EQ(rig::ReadText(script + ".ran"), "--app tovrin-local");
    }
    // It started the agent first.
    EXPECT_EQ(rig::RunProcess({prefix / "bin/tovrin-local", "quit"}, home.env()).status, 0);
  }
}

TEST(RunTest, OptionsHelpAndErrors) {
  Home home;
  auto help = rig::RunProcess({program("tovrin-local"), "run", "--help"}, home.env());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("X display to show, such as :0 (default: $DISPLAY)"), std::string::npos);
  auto bad = rig::RunProcess({program("tovrin-local"), "run", "--bogus"}, home.env());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: --bogus"), std::string::npos);
  auto missing = rig::RunProcess({program("tovrin-local"), "run", "--display"}, home.env());
  EXPECT_EQ(missing.status, 2);
}

// A command starts as a small program does: the agent's libraries (the HTTP client, X, the
// media stack, and the C++ runtime the client has built in) are loaded only by `run`,
// from the object the program carries.
TEST(RunTest, OnlyTheAgentLoadsTheAgentsLibraries) {
  if (!CARRIED_AGENT) GTEST_SKIP() << "this build's program is the whole program";
  Home home;
  auto loaded = [&](const std::vector<std::string>& args) {
    rig::EnvChanges env = home.env();
    env.push_back("LD_DEBUG=files");
    auto r = rig::RunProcess(args, env);
    return r.err;
  };
  struct Case {
    std::vector<std::string> args;
    bool agent;
  } cases[] = {
      {{program("tovrin-local"), "version"}, false},
      {{program("tovrin-local"), "status"}, false},
      {{program(MAIN_PROGRAM), "help"}, false},
      {{program("tovrin-local"), "run", "--help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string log = loaded(c.args);
    for (const char* library : {"libcurl.so", "libxcb.so", "libsdbus-c++.so", "libstdc++.so"}) {
      EXPECT_EQ(log.find(library) != std::string::npos, c.agent) << library;
    }
  }
}

TEST(RunTest, LogsToItsFileAndStopsOnTermination) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Home home;
    rig::Child agent({program("tovrin-local"), "run", "-display", ":5"}, home.env());
    std::string log = home.dir / "state/tovrin-local/tovrin-local.log";
    ASSERT_TRUE(rig::Eventually([&] {
      return rig::ReadText(log).find("starting") != std::string::npos;
    })) << agent.Err();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(10s), 0) << sig;
    std::string text = rig::ReadText(log);
    EXPECT_NE(text.find("Tovrin Local 0.1.0-286 (local) starting\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" stopped\n"), std::string::npos) << text;
    // Every line carries the date and time: 2025/01/31 14:05:09 .
    EXPECT_EQ(text[4], '/');
    EXPECT_EQ(text[19], ' ');
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(stat((home.dir / "state/tovrin-local").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
  }
}

TEST(RunTest, ALogOverFiveMebibytesIsMovedAsideAtStart) {
  Home home;
  std::string dir = home.dir / "state/tovrin-local";
  std::filesystem::create_directories(dir);
  std::string big(6 * 1024 * 1024, 'x');
  rig::WriteText(dir + "/tovrin-local.log", big);
  rig::Child agent({program("tovrin-local"), "run"}, home.env());
  ASSERT_TRUE(rig::Eventually([&] {
    return rig::ReadText(dir + "/tovrin-local.log").find("starting") != std::string::npos;
  }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(std::filesystem::file_size(dir + "/tovrin-local.log.1"), big.size());
  EXPECT_LT(std::filesystem::file_size(dir + "/tovrin-local.log"), 4096u);
}

}  // namespace
}  // namespace tovrin::cli
