// The browser's quality messages and the profile-level-id of its answer are remote
// input: reading them, limiting a format by them and echoing the mode back in a status
// message must work for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/quality.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::session;
  auto message = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  QualityRequest request = ParseQualityRequest(message);

  tovrin::encode::Codec codec{"H264", {}};
  if (message.is_object()) {
    auto id = message.find("profile-level-id");
    if (id != message.end() && id->is_string()) codec.Parameters["profile-level-id"] = *id;
  }
  ResolvedFormat format = ResolveFormat({3840, 2400}, 60, 30000000, codec);
  if (format.Size.Width < 2 || format.Size.Width > 3840 || format.Size.Height < 2 ||
      format.Size.Height > 2400 || format.Framerate < 1 || format.Framerate > 60) {
    std::abort();
  }

  QualityStatus status{QualityState::manual, "Balanced selected", format.Bitrate,
                       format.Framerate,     format.Size.Width,   format.Size.Height,
                       format.Constraint};
  std::string text = QualityStatusMessage(request.Mode.value_or("auto"), status, codec);
  if (!nlohmann::json::accept(text)) std::abort();
  return 0;
}
