#include "env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(ServerOriginTest, AcceptsOnlyAnHTTPSHostOrALoopbackHTTPOne) {
  const std::string onlyHost =
      "Give the server as https:// and its host name, with a port if it needs one, such as "
      "https://tovrin.example.org.";
  const std::string httpHere =
      "Only a server on this computer can be reached over plain http://. Use https://.";
  struct Case {
    std::string url;
    std::string origin;  // empty: refused
    std::string error = {};
  } cases[] = {
      {"https://tovrin.example.org", "https://tovrin.example.org"},
      {"https://Tovrin.Example.ORG/", "https://tovrin.example.org"},
      {"HTTPS://tovrin.example.org:8443", "https://tovrin.example.org:8443"},
      {"https://tovrin.example.org:443", "https://tovrin.example.org"},
      {"https://192.0.2.7", "https://192.0.2.7"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://agent.localhost", "http://agent.localhost"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      // Plain HTTP anywhere but this computer.
      {"http://tovrin.example.org", "", httpHere},
      {"http://192.0.2.7", "", httpHere},
      {"http://localhost.example.org", "", httpHere},
      {"http://[2001:db8::1]", "", httpHere},
      // Nothing but the host and the port.
      {"https://tovrin.example.org/app", "", onlyHost},
      {"https://tovrin.example.org//", "", onlyHost},
      {"https://tovrin.example.org?x=1", "", onlyHost},
      {"https://tovrin.example.org/?x=1", "", onlyHost},
      {"https://tovrin.example.org#top", "", onlyHost},
      {"https://ann@tovrin.example.org", "", onlyHost},
      {"https://ann:pw@tovrin.example.org", "", onlyHost},
      {"https://tovrin.example.org:", "", onlyHost},
      {"https://tovrin.example.org:0", "", onlyHost},
      {"https://tovrin.example.org:65536", "", onlyHost},
      {"https://tovrin.example.org:44x", "", onlyHost},
      {"https://", "", onlyHost},
      {"https://-bad.example.org", "", onlyHost},
      {"https://tovrin..example.org", "", onlyHost},
      {"https://tovrin example.org", "", onlyHost},
      {"https://[2001:db8::1", "", onlyHost},
      {"https://[not-an-address]", "", onlyHost},
      {"ftp://tovrin.example.org", "", onlyHost},
      {"tovrin.example.org", "", onlyHost},
      {"wss://tovrin.example.org", "", onlyHost},
      {"", "", onlyHost},
  };
  for (const auto& c : cases) {
    auto origin = ServerOrigin(c.url);
    if (c.origin.empty()) {
      ASSERT_FALSE(origin.ok()) << c.url << " gave " << *origin;
      EXPECT_EQ(origin.error().Message(), c.error) << c.url;
    } else {
      ASSERT_TRUE(origin.ok()) << c.url << ": " << origin.error().Message();
      EXPECT_EQ(*origin, c.origin) << c.url;
    }
  }
  EXPECT_EQ(OriginHost("https://tovrin.example.org:8443"), "tovrin.example.org");
  EXPECT_EQ(OriginHost("https://[2001:db8::1]:8443"), "2001:db8::1");
  EXPECT_EQ(OriginHost("http://127.0.0.1"), "127.0.0.1");
}

TEST(ReadServerFileTest, OneURLWithCommentsAndBlankLines) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "server-file-test";
  fs::create_directories(dir);
  const std::string path = dir / "server";
  struct Case {
    std::string text;
    std::string url;    // empty with error empty: no server
    std::string error;  // the start of the error
  } cases[] = {
      {"https://tovrin.example.org\n", "https://tovrin.example.org", ""},
      {"# the company's server\n\n  https://Tovrin.Example.org/  \n# end\n",
       "https://tovrin.example.org", ""},
      {"https://tovrin.example.org", "https://tovrin.example.org", ""},
      {"", "", "no URL"},
      {"# nothing chosen yet\n\n", "", "no URL"},
      {"https://a.example.org\nhttps://b.example.org\n", "", "more than one URL"},
      {"http://tovrin.example.org\n", "", "not a server URL"},
      {"https://tovrin.example.org/path\n", "", "not a server URL"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto read = ReadServerFile(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().Message().rfind(c.error, 0), 0u) << read.error().Message();
    } else {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().Message();
      ASSERT_TRUE(read->has_value()) << c.text;
      EXPECT_EQ(**read, c.url);
    }
  }
  // No file, or no path at all: nothing chosen, and no complaint.
  auto missing = ReadServerFile((dir / "absent").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto none = ReadServerFile("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovrin::env
