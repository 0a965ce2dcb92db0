#include "agent/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>

#include "agent/log_capture.h"
#include "rig/process.h"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;

// A line-based client over a raw connection.
struct Client {
  base::UniqueFd owned;
  int fd;
  std::string buf;
  explicit Client(base::UniqueFd f) : owned(std::move(f)), fd(owned.Get()) {}
  void send(const std::string& data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), (ssize_t)data.size());
  }
  // The next line, or nothing when the agent closed the connection.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, n);
    }
  }
};

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    auto listened = ControlServer::Listen(env);
    EXPECT_TRUE(listened.ok()) << listened.error().Message();
    server = std::move(*listened);
    model = std::make_unique<Model>(env, loop, "");
    server->Serve(loop, *model, [this] {
      quitCalled = true;
      loop.Stop();
    });
    loopThread = std::jthread([this] { loop.Run(); });
  }
  ~ControlTest() override {
    loop.Stop();
    loopThread.join();
    server->Close();
  }
  base::UniqueFd dial() {
    base::UniqueFd fd = Dial(env);
    EXPECT_TRUE(fd.Valid());
    return fd;
  }

  rig::TempDir home;
  env::Environment env =
      env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
  base::Loop loop;
  std::unique_ptr<ControlServer> server;
  std::unique_ptr<Model> model;
  std::atomic<bool> quitCalled = false;
  std::jthread loopThread;
};

TEST_F(ControlTest, ASecondListenerFailsAndTheFirstKeepsItsSocket) {
  auto second = ControlServer::Listen(env);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), kAlreadyRunning);
  Client c(dial());
  c.send("{\"command\":\"status\"}\n");
  auto answer = ParseResponse(c.line().value());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  struct stat st {};
  ASSERT_EQ(stat(SocketPath(env).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ControlTest, UnknownCommandsAnswerAndKeepTheConnectionMalformedLinesClose) {
  Client c(dial());
  c.send("{\"command\":\"nope\"}\n{\"command\":\"pause\"}\n");
  auto unknown = ParseResponse(c.line().value());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->error, "unknown command \"nope\"");
  ASSERT_TRUE(unknown->status);
  auto paused = ParseResponse(c.line().value());
  ASSERT_TRUE(paused && paused->status);
  EXPECT_TRUE(paused->ok);
  EXPECT_TRUE(paused->status->paused);

  c.send("this is not json\n");
  EXPECT_EQ(c.line(), R"({"ok":false,"error":"malformed request"})");
  EXPECT_EQ(c.line(), std::nullopt);

  // A request whose keys hold the wrong types does not decode either: the request after it
  // is never answered.
  for (const char* line :
       {R"({"command":5})", R"({"command":["status"]})", R"({"command":"status","on":"yes"})",
        R"({"command":"add","name":7})", R"({"command":"add","server":true})",
        R"({"command":"add","server":["https://a.example.org"]})", R"([{"command":"status"}])"}) {
    SCOPED_TRACE(line);
    Client wrong(dial());
    wrong.send(std::string(line) + "\n{\"command\":\"status\"}\n");
    EXPECT_EQ(wrong.line(), R"({"ok":false,"error":"malformed request"})");
    EXPECT_EQ(wrong.line(), std::nullopt);
  }
}

TEST_F(ControlTest, AnAddNamingABadServerIsRefusedBeforeAnythingStarts) {
  Client c(dial());
  for (const char* server : {"http://tovrin.example.org", "https://tovrin.example.org/x?y"}) {
    SCOPED_TRACE(server);
    Request r{.command = "add", .name = "Desk", .server = server};
    c.send(RequestJSON(r) + "\n");
    auto answer = ParseResponse(c.line().value());
    ASSERT_TRUE(answer && answer->status);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->error.find("https://"), std::string::npos) << answer->error;
    EXPECT_FALSE(answer->status->working);
    EXPECT_FALSE(answer->status->pendingCode.has_value());
  }
  // The request carries the server only when one is named; old requests stay as they were.
  EXPECT_EQ(RequestJSON({.command = "add", .name = "Desk"}), R"({"command":"add","name":"Desk"})");
  auto parsed = ParseRequest(R"({"command":"add","server":"https://tovrin.example.org"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->server, "https://tovrin.example.org");
}

TEST_F(ControlTest, ALineOverSixtyFourKibibytesClosesTheConnection) {
  Client ok(dial());
  std::string fits = R"({"command":"status","name":")";
  fits += std::string(65536 - fits.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), 65536u);
  ok.send(fits);
  EXPECT_TRUE(ok.line().has_value());

  Client tooLong(dial());
  std::string big = R"({"command":"status","name":")" + std::string(70000, 'x') + "\"}\n";
  ::send(tooLong.fd, big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_EQ(tooLong.line(), std::nullopt);
}

TEST_F(ControlTest, RenameAndOpenAtLoginReportTheirErrors) {
  Client c(dial());
  c.send("{\"command\":\"rename\",\"name\":\"  \"}\n");
  auto r = ParseResponse(c.line().value());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "Enter a name for this computer.");
  c.send("{\"command\":\"rename\",\"name\":\"Study\"}\n");
  r = ParseResponse(c.line().value());
  ASSERT_TRUE(r && r->status);
  EXPECT_EQ(r->status->deviceName, "Study");

  // A file where the autostart folder belongs: the entry cannot be written.
  LogCapture log;
  std::filesystem::create_directories(home / "config");
  rig::WriteText(home / "config/autostart", "");
  c.send("{\"command\":\"open-at-login\",\"on\":true}\n");
  r = ParseResponse(c.line().value());
  ASSERT_TRUE(r && r->status);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error,
            "Tovrin couldn't change Open at login. Check that ~/.config/autostart is writable.");
  EXPECT_FALSE(r->status->openAtLogin);
  EXPECT_NE(log.Text().find("open at login: "), std::string::npos) << log.Text();
}

TEST_F(ControlTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
  const std::string entry = home / "config/autostart/tovrin-local.desktop";
  Client c(dial());
  c.send("{\"command\":\"open-at-login\",\"on\":true}\n");
  auto on = ParseResponse(c.line().value());
  ASSERT_TRUE(on && on->status);
  EXPECT_TRUE(on->ok) << on->error;
  EXPECT_TRUE(on->status->openAtLogin);
  // The entry starts the running program, which is this test here.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(rig::ReadText(entry).find("\nExec=" + exe + " run\n"), std::string::npos)
      << rig::ReadText(entry);

  c.send("{\"command\":\"open-at-login\"}\n");  // "on" left out is off
  auto off = ParseResponse(c.line().value());
  ASSERT_TRUE(off && off->status);
  EXPECT_TRUE(off->ok) << off->error;
  EXPECT_FALSE(off->status->openAtLogin);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ControlTest, WatchStreamsTheCurrentStatusThenChangesAndEndsWhenTheClientCloses) {
  auto watcher = std::make_unique<Client>(dial());
  watcher->send("{\"command\":\"watch\"}\n");
  auto first = ParseResponse(watcher->line().value());
  ASSERT_TRUE(first && first->status);
  EXPECT_FALSE(first->status->keepReachable);

  Client c(dial());
  c.send("{\"command\":\"keep-reachable\",\"on\":true}\n");
  ASSERT_TRUE(c.line());
  auto second = ParseResponse(watcher->line().value());
  ASSERT_TRUE(second && second->status);
  EXPECT_TRUE(second->status->keepReachable);

  watcher.reset();  // the stream ends and the listener goes
  c.send("{\"command\":\"keep-reachable\",\"on\":false}\n");
  EXPECT_TRUE(c.line());
}

// Entries of a /proc/self folder: the process's threads or open descriptors.
std::size_t entries(const char* folder) {
  auto it = std::filesystem::directory_iterator(folder);
  return static_cast<std::size_t>(std::distance(begin(it), end(it)));
}

// Many watchers and a burst of requests at once: every request is answered, every watcher
// hears the change that follows, and once they go the threads and descriptors they took are
// given back. The loop's slowest turn during the burst is recorded, not judged.
TEST_F(ControlTest, TwoHundredWatchersAndTenThousandRequestsLoseNothing) {
  const std::size_t threadsBefore = entries("/proc/self/task");
  const std::size_t fdsBefore = entries("/proc/self/fd");
  std::vector<std::unique_ptr<Client>> watchers;
  for (int i = 0; i < 200; ++i) {
    watchers.push_back(std::make_unique<Client>(dial()));
    watchers.back()->send("{\"command\":\"watch\"}\n");
    auto first = ParseResponse(watchers.back()->line().value_or(""));
    ASSERT_TRUE(first && first->status) << i;
  }

  constexpr int kSenders = 20, kEach = 500;
  std::atomic<int> answered = 0;
  std::atomic<bool> bursting = true;
  std::chrono::steady_clock::duration slowest{};
  std::jthread prober([&] {
    while (bursting) {
      auto start = std::chrono::steady_clock::now();
      loop.Call([] {});
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        Client c(dial());
        std::string burst;
        for (int j = 0; j < kEach; ++j) burst += "{\"command\":\"status\"}\n";
        c.send(burst);
        for (int j = 0; j < kEach; ++j) {
          auto answer = c.line();
          if (!answer) return;
          auto r = ParseResponse(*answer);
          if (r && r->ok && r->status) ++answered;
        }
      });
    }
  }
  bursting = false;
  prober.join();
  EXPECT_EQ(answered, kSenders * kEach);
  RecordProperty(
      "slowest_loop_turn_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));

  {
    Client c(dial());
    c.send("{\"command\":\"pause\"}\n");
    ASSERT_TRUE(c.line());
  }
  for (std::size_t i = 0; i < watchers.size(); ++i) {
    auto next = ParseResponse(watchers[i]->line().value_or(""));
    ASSERT_TRUE(next && next->status) << i;
    EXPECT_TRUE(next->status->paused) << i;
  }

  watchers.clear();
  EXPECT_TRUE(rig::Eventually([&] {
    return entries("/proc/self/task") <= threadsBefore && entries("/proc/self/fd") <= fdsBefore;
  })) << entries("/proc/self/task")
      << " threads, " << entries("/proc/self/fd") << " descriptors";
}

TEST_F(ControlTest, QuitAnswersFirstThenQuits) {
  Client c(dial());
  c.send("{\"command\":\"quit\"}\n");
  auto r = ParseResponse(c.line().value());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(c.line(), std::nullopt);
  EXPECT_TRUE(rig::Eventually([&] { return quitCalled.load(); }));
}

TEST_F(ControlTest, AnotherUsersConnectionIsClosedWithoutAWord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let another user reach the socket, as a shared run-time folder would.
  for (auto p : {home.path(), home / "run", env.RuntimeDir()}) chmod(p.c_str(), 0755);
  chmod(SocketPath(env).c_str(), 0666);
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "  s.sendall(b'{\"command\":\"status\"}\\n')\n"
      "  data=s.recv(100)\n"
      "except OSError:\n"
      "  data=b''\n"
      "print(repr(data))\n";
  auto r = rig::RunProcess(
      {"runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", script, SocketPath(env)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "b''\n");
}

TEST(ControlListenTest, AStaleSocketFileIsReplaced) {
  rig::TempDir home;
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  auto env = env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
  std::filesystem::create_directories(env.RuntimeDir());
  rig::WriteText(SocketPath(env), "left behind");
  auto listened = ControlServer::Listen(env);
  ASSERT_TRUE(listened.ok()) << listened.error().Message();
  EXPECT_TRUE(Dial(env).Valid());
  (*listened)->Close();
  EXPECT_FALSE(std::filesystem::exists(SocketPath(env)));
  // The lock is free again.
  EXPECT_TRUE(ControlServer::Listen(env).ok());
}

}  // namespace
}  // namespace tovrin::agent
