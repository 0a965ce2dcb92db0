#include "agent/open_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/reaper.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spawn.h"

extern char** environ;

namespace tovrin::agent {
std::vector<std::string> childEnvironment(const std::string& display) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!display.empty() && std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
    vars.emplace_back(*e);
  }
  if (!display.empty()) vars.push_back("DISPLAY=" + display);
  return vars;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void openURL(const std::string& url, const std::string& display) {
  auto pid = base::Spawn({"xdg-open", url},
                         {.searchPath = true, .environment = childEnvironment(display)});
  if (!pid) {
    base::Logf("open {}: start xdg-open: {}", url, pid.error());
    return;
  }
  if (auto watched = Reaper::Process().Watch(*pid); !watched) {
    base::Logf("wait for xdg-open: {}", watched.error());
  }
}

bool lookPath(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  if (dirs.empty()) return false;
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace tovrin::agent
