// The TURN servers a session may use, taken from the service's announcement of a viewer.
// Only the endpoints of hosts the agent's rule allows are accepted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::session {

struct IceServer {
  std::vector<std::string> URLs;  // allowed TURN URLs, in the server's letter case, by priority
  std::string Username;           // never empty
  std::string Credential;         // never empty
};

// Which relays a session may use. The announcement comes through the server from a
// viewer's request, so it names relays only among hosts the agent already trusts: the
// build's TURN host, or the chosen server's own host and the relays that server named
// over the agent's own connection.
struct RelayRule {
  std::vector<std::string> hosts;  // names (any case) or IP addresses (IPv6 without brackets)
  bool plainTCP = false;           // also turn on 3478 over TCP, which a chosen server may offer
};

// The allowed URLs for a TURN host, lower case, by priority: turn on 3478 over UDP,
// turns on 443, turns on 5349.
std::vector<std::string> AllowedTurnURLs(std::string_view turnHost);

// The priority of a TURN URL under the rule (lower first: turn 3478 UDP, turn 3478 TCP when
// allowed, turns 443, turns 5349), or -1 when the rule does not allow it.
int RelayPriority(std::string_view url, const RelayRule& rule);

// The usable servers of an announcement's list: elements with credentials and at least
// one allowed URL, sorted by the priority of their first URL. Anything else yields
// nothing; never fails.
std::vector<IceServer> ParseIceServers(const nlohmann::json& value, const RelayRule& rule);
// The build's rule: the three endpoints of one TURN host.
std::vector<IceServer> ParseIceServers(const nlohmann::json& value, std::string_view turnHost);

}  // namespace tovrin::session
