// Messages from the signaling service are remote input: every text must decode into a
// JSON object or into nothing, and the keys the agent reads must read leniently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/signaling.h"
#include "base/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = tovrin::api::DecodeMessage(text);
  if (!message) return 0;
  std::string type, sessionID, country;
  double lifecycleVersion = 0;
  tovrin::base::ReadKey(*message, "type", type);
  tovrin::base::ReadKey(*message, "sessionID", sessionID);
  tovrin::base::ReadKey(*message, "lifecycleVersion", lifecycleVersion);
  if (auto viewer = message->find("viewer"); viewer != message->end()) {
    tovrin::base::ReadKey(*viewer, "country", country);
  }
  // A message passed on is sent again with its session added: it must encode.
  (void)message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
