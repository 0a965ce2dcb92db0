// Which X display to use, and the display manager's authority file as a fallback.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/log.h"
#include "desktop/desktop.h"

namespace tovrin::desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

template <typename T>
base::Result<T> withAuthority(const std::function<base::Result<T>()>& attempt) {
  base::Result<T> first = attempt();
  if (first || std::getenv("XAUTHORITY") != nullptr) return first;
  std::string path = (std::filesystem::path(env("XDG_RUNTIME_DIR")) / "gdm" / "Xauthority");
  if (env("XDG_RUNTIME_DIR").empty()) path = "gdm/Xauthority";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return first;
  setenv("XAUTHORITY", path.c_str(), 1);
  base::Result<T> second = attempt();
  // On success it stays set, so later connections and started programs use it too.
  if (!second) unsetenv("XAUTHORITY");
  return second;
}

std::string discoverDisplay(const std::string& socketDir) {
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(socketDir, ec)) {
    std::string file = entry.path().filename().string();
    if (file.size() > 1 && file[0] == 'X') paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::string best;
  long long bestArea = -1;
  for (const auto& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (st.st_uid != getuid() && st.st_uid != 0) continue;
    std::string display = path.filename().string();
    display[0] = ':';  // "X0" names display ":0"
    auto size = withAuthority<std::pair<int, int>>([&] { return ScreenSize(display); });
    if (!size) continue;
    long long area = static_cast<long long>(size->first) * size->second;
    if (area > bestArea) {
      best = display;
      bestArea = area;
    }
  }
  if (!best.empty()) base::Logf("no DISPLAY set; using {}, this user's largest X display", best);
  return best;
}

}  // namespace

std::string_view SessionKindName(SessionKind kind) {
  switch (kind) {
    case SessionKind::x11:
      return "x11";
    case SessionKind::wayland:
      return "wayland";
    case SessionKind::none:
      break;
  }
  return "none";
}

std::pair<std::string, SessionKind> FindDisplay(const std::string& preferred,
                                                const DisplaySearch& search) {
  if (!preferred.empty()) return {preferred, SessionKind::x11};
  if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty()) {
    return {env("DISPLAY"), SessionKind::wayland};
  }
  if (std::string display = env("DISPLAY"); !display.empty()) return {display, SessionKind::x11};
  if (std::string display = discoverDisplay(search.socketDir); !display.empty()) {
    return {display, SessionKind::x11};
  }
  return {"", SessionKind::none};
}

base::Result<std::unique_ptr<Desktop>> OpenWithFallbackAuthority(const std::string& display) {
  return withAuthority<std::unique_ptr<Desktop>>([&] { return Open(display); });
}

}  // namespace tovrin::desktop
