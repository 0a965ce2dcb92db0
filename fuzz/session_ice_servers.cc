// The viewer announcement's TURN server list comes from the service: whatever its
// bytes, parsing yields servers with credentials and allowed URLs only, or nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "session/ice_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  const auto allowed = tovrin::session::AllowedTurnURLs("localhost");
  for (const auto& server : tovrin::session::ParseIceServers(value, "localhost")) {
    if (server.URLs.empty() || server.Username.empty() || server.Credential.empty()) std::abort();
    for (const auto& url : server.URLs) {
      if (std::find(allowed.begin(), allowed.end(), tovrin::base::ToLower(url)) == allowed.end()) {
        std::abort();
      }
    }
  }
  return 0;
}
