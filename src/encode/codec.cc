#include <algorithm>
#include <cctype>

#include "encode/encode.h"

namespace tovrin::encode {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view ProfileName(Profile profile) {
  switch (profile) {
    case ConstrainedBaseline:
      return "Constrained Baseline";
    case High:
      return "High";
    case High444:
      return "High 4:4:4";
  }
  return "unknown profile";
}

std::string Codec::ProfileLevelID() const {
  auto it = Parameters.find("profile-level-id");
  return it == Parameters.end() ? std::string() : lower(it->second);
}

bool Codec::FullChroma() const {
  return lower(Name) == "h264" && ProfileLevelID().starts_with("f4");
}

}  // namespace tovrin::encode
