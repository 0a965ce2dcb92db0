// The TURN servers a session may use, taken from the service's announcement of a viewer.
// Only the three endpoints of this deployment's TURN host are accepted.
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

// The allowed URLs for a TURN host, lower case, by priority: turn on 3478 over UDP,
// turns on 443, turns on 5349.
std::vector<std::string> AllowedTurnURLs(std::string_view turnHost);

// The usable servers of an announcement's list: elements with credentials and at least
// one allowed URL, sorted by the priority of their first URL. Anything else yields
// nothing; never fails.
std::vector<IceServer> ParseIceServers(const nlohmann::json& value, std::string_view turnHost);

}  // namespace tovrin::session
