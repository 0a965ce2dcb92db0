#include "env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace tovrin::env {
namespace {

TEST(IsLoopbackTest, AcceptsOnlyPlainLoopbackRoots) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://localhost:8787", true},
      {"http://127.0.0.1:9000/", true},
      {"http://agent.localhost:8787", true},
      {"http://localhost", true},
      {"http://AGENT.LOCALHOST:1", true},
      {"https://localhost:8787", false},
      {"http://localhost:8787/api", false},
      {"http://localhost:8787?x=1", false},
      {"http://user@localhost:8787", false},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"http://[::1]:8787", false},
      {"http://", false},
      {"localhost:8787", false},
      {"not a url", false},
      {"http://localhost:port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.url), c.want) << c.url;
}

TEST(ForDeploymentTest, NamesEachDeployment) {
  auto none = [](const char*) -> const char* { return nullptr; };
  struct Case {
    const char* setting;
    const char* name;
    const char* appName;
    const char* dir;
    bool secure;
    const char* turnHost;
  } cases[] = {
      {"local", "local", "Tovrin Local", "tovrin-local", false, "localhost"},
      {"staging", "staging", "Tovrin Staging", "tovrin-staging", true, "turn.staging.tovrin.app"},
      {"production", "production", "Tovrin", "tovrin", true, "turn.tovrin.app"},
      {"", "production", "Tovrin", "tovrin", true, "turn.tovrin.app"},
      {"Local", "production", "Tovrin", "tovrin", true, "turn.tovrin.app"},
  };
  for (const auto& c : cases) {
    Environment e = ForDeployment(c.setting, none);
    EXPECT_EQ(e.Name, c.name);
    EXPECT_EQ(e.AppName, c.appName);
    EXPECT_EQ(e.Binary(), c.dir);
    EXPECT_EQ(e.Secure(), c.secure) << c.setting;
    EXPECT_EQ(e.TurnHost, c.turnHost) << c.setting;
  }
  Environment local = ForDeployment("local", none);
  EXPECT_EQ(local.ServerURL, "http://agent.localhost:8787");
  EXPECT_EQ(local.AppURL, "http://localhost:8787");
  EXPECT_EQ(local.AppID().substr(local.AppID().size() - 13), ".tovrin_local");
  EXPECT_EQ(ForDeployment("production", none).ServerURL.rfind("https://", 0), 0u);
}

TEST(ForDeploymentTest, LocalOverridesApplyBothOrNeither) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string server, app;
  } cases[] = {
      {{{"TOVRIN_LOCAL_SERVER_URL", "http://agent.localhost:9999"},
        {"TOVRIN_LOCAL_APP_URL", "http://localhost:9999"}},
       "http://agent.localhost:9999",
       "http://localhost:9999"},
      {{{"TOVRIN_LOCAL_SERVER_URL", "http://agent.localhost:9999"}},
       "http://agent.localhost:8787",
       "http://localhost:8787"},
      {{{"TOVRIN_LOCAL_SERVER_URL", "http://agent.localhost:9999"},
        {"TOVRIN_LOCAL_APP_URL", "https://localhost:9999"}},
       "http://agent.localhost:8787",
       "http://localhost:8787"},
      {{{"TOVRIN_LOCAL_SERVER_URL", "http://agent.localhost:9999/api"},
        {"TOVRIN_LOCAL_APP_URL", "http://localhost:9999"}},
       "http://agent.localhost:8787",
       "http://localhost:8787"},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    };
    Environment e = ForDeployment("local", lookup);
    EXPECT_EQ(e.ServerURL, c.server);
    EXPECT_EQ(e.AppURL, c.app);
  }
  // Production ignores the overrides altogether.
  auto all = [](const char*) -> const char* { return "http://localhost:1"; };
  EXPECT_NE(ForDeployment("production", all).ServerURL, "http://localhost:1");
}

TEST(EnvironmentDirsTest, FollowTheXdgVariablesOrTheHomeFolder) {
  Environment e = ForDeployment("local", [](const char*) -> const char* { return nullptr; });
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "", 1);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(e.ConfigDir(), "/home/u/.config/tovrin-local");
  EXPECT_EQ(e.RuntimeDir(), "/home/u/.config/tovrin-local/run");
  EXPECT_EQ(e.StateDir(), "/home/u/.local/state/tovrin-local");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(e.ConfigDir(), "/cfg/tovrin-local");
  EXPECT_EQ(e.RuntimeDir(), "/run/user/7/tovrin-local");
  EXPECT_EQ(e.StateDir(), "/state/tovrin-local");
}

}  // namespace
}  // namespace tovrin::env
