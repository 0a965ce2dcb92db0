// Choosing the display, and the display manager's authority file as a fallback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "desktop/desktop.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using rig::XServer;
using rig::XServerOptions;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void makeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

std::string number(const XServer& x) { return x.display().substr(1); }
// "X" and the display number: the name of its socket. Built in steps, as GCC 12
// misreads a literal plus a temporary here.
std::string socketName(const XServer& x) {
  std::string name = "X";
  name += number(x);
  return name;
}

TEST(FindDisplay, FirstMatchWins) {
  struct Case {
    std::string preferred;
    std::optional<std::string> display, sessionType, wayland;
    std::string wantDisplay, wantType;
  } cases[] = {
      {":5", ":0", "wayland", "wayland-0", ":5", "x11"},
      {"", ":0", "wayland", std::nullopt, ":0", "wayland"},
      {"", std::nullopt, "x11", "wayland-0", "", "wayland"},
      {"", ":3", "x11", "", ":3", "x11"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("DISPLAY", c.display);
    env.Set("XDG_SESSION_TYPE", c.sessionType);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    auto [display, type] = FindDisplay(c.preferred, {.socketDir = "/nonexistent"});
    EXPECT_EQ(display, c.wantDisplay) << c.preferred << " " << c.display.value_or("-");
    EXPECT_EQ(SessionKindName(type), c.wantType) << c.preferred << " " << c.display.value_or("-");
  }
}

TEST(FindDisplay, PicksThisUsersLargestDisplay) {
  XServer small(XServerOptions().Size(1280, 1024));
  XServer large(XServerOptions().Size(1920, 1080));
  XServer largest(XServerOptions().Size(2560, 1440));
  rig::TempDir sockets;
  makeSocket(sockets / (socketName(small)));
  makeSocket(sockets / (socketName(large)));
  makeSocket(sockets / (socketName(largest)));
  makeSocket(sockets / "X9876");                      // nobody answers
  rig::WriteText(sockets / "X9875", "not a socket");  // skipped
  // Someone else's server is not ours to show.
  if (lchown((sockets / (socketName(largest))).c_str(), 12345, 12345) != 0) {
    GTEST_SKIP() << "giving a socket to another user needs root";
  }

  EnvGuard env;
  env.Set("DISPLAY", std::nullopt);
  env.Set("XDG_SESSION_TYPE", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  auto [display, type] = FindDisplay("", {.socketDir = sockets.path()});
  EXPECT_EQ(display, large.display());
  EXPECT_EQ(type, SessionKind::x11);

  rig::TempDir empty;
  EXPECT_EQ(FindDisplay("", {.socketDir = empty.path()}),
            (std::pair<std::string, SessionKind>{"", SessionKind::none}));
}

// A server that only lets in clients with its cookie.
class Authority : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string serverAuth = dir_ / "server-auth";
    ASSERT_EQ(rig::RunProcess({"xauth", "-f", serverAuth, "add", ":0", ".", kCookie}).status, 0);
    x_ = std::make_unique<XServer>(XServerOptions().Size(320, 200).Auth(serverAuth));
    env_.Set("HOME", dir_.path());  // no ~/.Xauthority to fall back on
    env_.Set("XAUTHORITY", std::nullopt);
    env_.Set("XDG_RUNTIME_DIR", dir_.path());
  }
  void writeGdmAuthority(const std::string& cookie) {
    std::filesystem::create_directories(dir_ / "gdm");
    ASSERT_EQ(
        rig::RunProcess({"xauth", "-f", dir_ / "gdm/Xauthority", "add", x_->display(), ".", cookie})
            .status,
        0);
  }
  static constexpr const char* kCookie = "0123456789abcdef0123456789abcdef";
  rig::TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<XServer> x_;
};

TEST_F(Authority, FallbackStaysSetOnSuccess) {
  EXPECT_FALSE(Open(x_->display()));
  EXPECT_FALSE(OpenWithFallbackAuthority(x_->display()));  // no file there yet
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);

  writeGdmAuthority(kCookie);
  auto d = OpenWithFallbackAuthority(x_->display());
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_NE(std::getenv("XAUTHORITY"), nullptr);
  EXPECT_EQ(std::string(std::getenv("XAUTHORITY")), dir_ / "gdm/Xauthority");
  // Later connections use it too.
  EXPECT_TRUE(Open(x_->display()));
}

TEST_F(Authority, FailedFallbackIsUndone) {
  writeGdmAuthority("ffffffffffffffffffffffffffffffff");
  auto d = OpenWithFallbackAuthority(x_->display());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with("connect " + x_->display())) << d.error().Message();
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
}

}  // namespace
}  // namespace tovrin::desktop
