#include "session/ice_servers.h"

#include <gtest/gtest.h>

namespace tovrin::session {
namespace {

using nlohmann::json;

constexpr const char* kHost = "turn.example.net";

json server(json urls, json username = "user", json credential = "secret") {
  return json{{"urls", std::move(urls)},
              {"username", std::move(username)},
              {"credential", std::move(credential)}};
}

TEST(ParseIceServersTest, AcceptsOnlyTheThreeEndpointsOfTheHost) {
  struct Case {
    const char* url;
    bool kept;
  } cases[] = {
      {"turn:turn.example.net:3478?transport=udp", true},
      {"turns:turn.example.net:443?transport=tcp", true},
      {"turns:turn.example.net:5349?transport=tcp", true},
      {"TURN:Turn.Example.NET:3478?TRANSPORT=UDP", true},
      {"turn:turn.example.net:3478?transport=tcp", false},
      {"turn:turn.example.net:3478", false},
      {"turn:turn.example.net:443?transport=tcp", false},
      {"turns:turn.example.net:3478?transport=udp", false},
      {"turn:turn.example.net:5349?transport=tcp", false},
      {"stun:turn.example.net:3478", false},
      {"turn:evil.example.net:3478?transport=udp", false},
      {"turn:turn.example.net.evil.net:3478?transport=udp", false},
      {"turn:user@turn.example.net:3478?transport=udp", false},
      {" turn:turn.example.net:3478?transport=udp", false},
      {"turn:turn.example.net:3478?transport=udp ", false},
      {"turn:turn.example.net:3478?transport=udp&x=1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto servers = ParseIceServers(json::array({server(c.url)}), kHost);
    if (c.kept) {
      ASSERT_EQ(servers.size(), 1u) << c.url;
      EXPECT_EQ(servers[0].URLs, std::vector<std::string>{c.url});
      EXPECT_EQ(servers[0].Username, "user");
      EXPECT_EQ(servers[0].Credential, "secret");
    } else {
      EXPECT_TRUE(servers.empty()) << c.url;
    }
  }
}

TEST(ParseIceServersTest, TheHostSettingDecides) {
  json list = json::array({server("turn:localhost:3478?transport=udp")});
  EXPECT_EQ(ParseIceServers(list, "localhost").size(), 1u);
  EXPECT_EQ(ParseIceServers(list, "LocalHost").size(), 1u);
  EXPECT_TRUE(ParseIceServers(list, kHost).empty());
  EXPECT_EQ(AllowedTurnURLs("localhost"),
            (std::vector<std::string>{"turn:localhost:3478?transport=udp",
                                      "turns:localhost:443?transport=tcp",
                                      "turns:localhost:5349?transport=tcp"}));
}

TEST(ParseIceServersTest, DropsUnusableElements) {
  const char* good = "turn:turn.example.net:3478?transport=udp";
  json cases[] = {
      json::object(),
      server(good, json()),
      server(good, "user", json()),
      server(good, ""),
      server(good, "user", ""),
      server(good, 7, "secret"),
      server(good, "user", json::array({"secret"})),
      json{{"urls", good}, {"username", "user"}},
      json{{"username", "user"}, {"credential", "secret"}},
      server(json::array()),
      server(json::array({"stun:turn.example.net:3478", 3, json::object()})),
      server(42),
      server(json{{"url", good}}),
      json(good),
      json(3),
      json(),
  };
  for (const auto& element : cases) {
    EXPECT_TRUE(ParseIceServers(json::array({element}), kHost).empty()) << element.dump();
  }
}

TEST(ParseIceServersTest, AnythingButAListIsEmpty) {
  for (const json& value : {json(), json(1), json("x"), json::object(),
                            json{{"urls", "turn:turn.example.net:3478?transport=udp"},
                                 {"username", "u"},
                                 {"credential", "c"}}}) {
    EXPECT_TRUE(ParseIceServers(value, kHost).empty()) << value.dump();
  }
}

TEST(ParseIceServersTest, KeepsAllowedURLsInTheirCaseSortedByPriority) {
  json list = json::array({
      server(json::array({"TURNS:TURN.EXAMPLE.NET:5349?TRANSPORT=TCP", "stun:x",
                          "turn:turn.example.net:3478?transport=udp"}),
             "a", "1"),
  });
  auto servers = ParseIceServers(list, kHost);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].URLs,
            (std::vector<std::string>{"turn:turn.example.net:3478?transport=udp",
                                      "TURNS:TURN.EXAMPLE.NET:5349?TRANSPORT=TCP"}));
}

TEST(ParseIceServersTest, SortsServersStablyByTheirFirstURL) {
  json list = json::array({
      server("turns:turn.example.net:5349?transport=tcp", "late", "1"),
      server("turns:turn.example.net:443?transport=tcp", "middle-a", "1"),
      server("stun:turn.example.net:3478", "dropped", "1"),
      server("turns:turn.example.net:443?transport=tcp", "middle-b", "1"),
      server(json::array({"turns:turn.example.net:5349?transport=tcp",
                          "turn:turn.example.net:3478?transport=udp"}),
             "early", "1"),
  });
  auto servers = ParseIceServers(list, kHost);
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"early", "middle-a", "middle-b", "late"}));
  // Duplicate URLs keep their order too.
  auto dup = ParseIceServers(
      json::array({server(json::array({"turns:turn.example.net:443?transport=tcp",
                                       "TURNS:turn.example.net:443?transport=tcp"}))}),
      kHost);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].URLs[1], "TURNS:turn.example.net:443?transport=tcp");
}

// A chosen server's rule: its own host and the relays it named, names or addresses; what
// a viewer's announcement names beyond them is dropped.
TEST(RelayRuleTest, OnlyTheServersHostsOnTheirPortsAndTransports) {
  const RelayRule rule{{"tovrin.example.org", "Relay.Example.ORG", "192.0.2.7", "2001:db8::1"},
                       true};
  struct Case {
    const char* url;
    int priority;  // -1: refused
  } cases[] = {
      {"turn:tovrin.example.org:3478?transport=udp", 0},
      {"turn:tovrin.example.org:3478?transport=tcp", 1},
      {"turns:tovrin.example.org:443?transport=tcp", 2},
      {"turns:tovrin.example.org:5349?transport=tcp", 3},
      {"TURN:RELAY.example.org:3478?transport=UDP", 0},  // host case
      {"turn:192.0.2.7:3478?transport=udp", 0},
      {"turns:[2001:db8::1]:5349?transport=tcp", 3},
      {"turns:[2001:DB8:0:0::1]:443?transport=tcp", 2},  // another way to write it
      {"turn:[2001:db8::2]:3478?transport=udp", -1},
      {"turn:2001:db8::1:3478?transport=udp", -1},  // IPv6 only in brackets
      {"turn:[192.0.2.7]:3478?transport=udp", -1},
      {"turn:192.0.2.8:3478?transport=udp", -1},
      {"turn:viewer-relay.example.net:3478?transport=udp", -1},  // a viewer's choice
      {"turn:tovrin.example.org.evil.net:3478?transport=udp", -1},
      {"turn:evil.net?.tovrin.example.org:3478?transport=udp", -1},
      {"turn:user@tovrin.example.org:3478?transport=udp", -1},
      {"turn:tovrin.example.org:3479?transport=udp", -1},  // ports as the build's rule
      {"turn:tovrin.example.org:443?transport=tcp", -1},
      {"turns:tovrin.example.org:3478?transport=tcp", -1},
      {"turns:tovrin.example.org:443?transport=udp", -1},
      {"turn:tovrin.example.org:3478", -1},
      {"stun:tovrin.example.org:3478", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayPriority(c.url, rule), c.priority) << c.url;

  // TURN over TCP on 3478 only where the rule allows it: never in the build's.
  EXPECT_EQ(RelayPriority("turn:tovrin.example.org:3478?transport=tcp", {{"tovrin.example.org"}}),
            -1);
  auto servers = ParseIceServers(
      json::array({server(json::array({"turns:relay.example.org:5349?transport=tcp",
                                       "turn:viewer-relay.example.net:3478?transport=udp",
                                       "turn:relay.example.org:3478?transport=tcp"}))}),
      rule);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].URLs,
            (std::vector<std::string>{"turn:relay.example.org:3478?transport=tcp",
                                      "turns:relay.example.org:5349?transport=tcp"}));
}

}  // namespace
}  // namespace tovrin::session
