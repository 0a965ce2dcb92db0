#include "env/env.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "env/build_settings.h"

namespace tovrin::env {
namespace {

constexpr const char* kLocalServerURL = "http://agent.localhost:8787";
constexpr const char* kLocalAppURL = "http://localhost:8787";

std::string nonEmptyVar(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string join(std::string a, std::string_view b) {
  if (a.empty() || a.back() != '/') a.push_back('/');
  a.append(b);
  return a;
}

// $var joined with dir when set and not empty, else home joined with fallback and dir.
std::string xdgDir(const char* var, std::string_view fallback, std::string_view dir) {
  std::string base = nonEmptyVar(var);
  if (base.empty()) base = join(HomeDir(), fallback);
  return join(base, dir);
}

}  // namespace

std::string HomeDir() {
  std::string home = nonEmptyVar("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::string Environment::ConfigDir() const { return xdgDir("XDG_CONFIG_HOME", ".config", dir); }

std::string Environment::RuntimeDir() const {
  std::string runtime = nonEmptyVar("XDG_RUNTIME_DIR");
  if (runtime.empty()) return join(ConfigDir(), "run");
  return join(runtime, dir);
}

std::string Environment::StateDir() const { return xdgDir("XDG_STATE_HOME", ".local/state", dir); }

std::string Environment::AppID() const {
  std::string id = dir;
  std::replace(id.begin(), id.end(), '-', '_');
  return std::string(build::kAppIDPrefix) + "." + id;
}

Environment ForDeployment(std::string_view setting, const Lookup& lookup) {
  if (setting == "local") {
    Environment e{"local",        kLocalServerURL, kLocalAppURL,
                  "Tovrin Local", "tovrin-local",  build::kLocalTurnHost};
    const char* server = lookup("TOVRIN_LOCAL_SERVER_URL");
    const char* app = lookup("TOVRIN_LOCAL_APP_URL");
    // Both or neither: a half-applied override would split the agent from its web app.
    if (server != nullptr && app != nullptr && isLoopback(server) && isLoopback(app)) {
      e.ServerURL = server;
      e.AppURL = app;
    }
    return e;
  }
  if (setting == "staging") {
    return {"staging",        build::kStagingServerURL, build::kStagingAppURL,
            "Tovrin Staging", "tovrin-staging",         build::kStagingTurnHost};
  }
  return {"production", build::kProductionServerURL, build::kProductionAppURL, "Tovrin",
          "tovrin",     build::kProductionTurnHost};
}

const char* Version() { return build::kVersion; }

}  // namespace tovrin::env
