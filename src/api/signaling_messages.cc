#include "api/api.h"
#include "api/signaling.h"

namespace tovrin::api {

base::Result<std::string> SocketURL(std::string_view serverURL, bool secure,
                                    std::string_view deviceID) {
  const std::string_view sep = "://";
  size_t scheme = serverURL.find(sep);
  if (scheme == std::string_view::npos) {
    return base::Errorf("server URL {} has no scheme", std::string(serverURL));
  }
  std::string_view rest = serverURL.substr(scheme + sep.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return base::Errorf("server URL {} has no host", std::string(serverURL));
  return std::string(secure ? "wss" : "ws") + "://" + std::string(authority) + "/api/devices/" +
         EscapePathSegment(deviceID) + "/socket?role=host";
}

std::optional<nlohmann::json> DecodeMessage(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

nlohmann::ordered_json AccessStateMessage(bool paused, bool screen, bool input) {
  return {{"type", "access.state"}, {"paused", paused}, {"screen", screen}, {"input", input}};
}

nlohmann::ordered_json ReachabilityMessage(bool keepReachable, bool active, bool paused) {
  nlohmann::ordered_json j = {{"type", "host.reachability"},
                              {"mode", keepReachable ? "always" : "off"},
                              {"active", active},
                              {"lidClosed", false}};
  if (keepReachable && paused) j["reason"] = "paused";
  return j;
}

}  // namespace tovrin::api
