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

}  // namespace
}  // namespace tovrin::session
