#include "agent/host_facts.h"

#include <unicode/locid.h>
#include <unicode/region.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <vector>

#include "base/files.h"
#include "env/env.h"

namespace tovrin::agent {
namespace {

constexpr std::string_view kFallbackComputerName = "My Linux computer";

// The values of every "key=" line in order, double quotes stripped from both ends.
std::vector<std::string_view> valuesOf(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    size_t first = line.find_first_not_of('"');
    if (first == std::string_view::npos) {
      out.emplace_back();
      continue;
    }
    out.push_back(line.substr(first, line.find_last_not_of('"') + 1 - first));
  }
  return out;
}

std::string kernelHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

HostFacts HostInfo(std::string_view sessionType, const std::string& osRelease) {
  HostFacts facts{"Linux", "x86_64", env::Version()};
  if (auto text = base::ReadFile(osRelease); text.ok()) {
    auto names = valuesOf(*text, "PRETTY_NAME=");
    if (!names.empty()) facts.OS = names.back();
  }
  if (!sessionType.empty()) {
    std::string upper(sessionType);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    facts.OS += " (" + upper + ")";
  }
  return facts;
}

std::string pickComputerName(std::string_view machineInfoText, std::string_view hostName) {
  for (std::string_view name : valuesOf(machineInfoText, "PRETTY_HOSTNAME=")) {
    if (!name.empty()) return std::string(name);
  }
  return std::string(hostName.empty() ? kFallbackComputerName : hostName);
}

std::string defaultComputerName(const std::string& machineInfo) {
  auto text = base::ReadFile(machineInfo);
  return pickComputerName(text.ok() ? std::string_view(*text) : std::string_view(),
                          kernelHostName());
}

std::string countryName(std::string_view code) {
  if (code.size() != 2) return "";
  std::string upper(code);
  for (char& c : upper) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A current country or territory: not a grouping such as EU, not the unknown
  // region ZZ, not a withdrawn code that ICU maps to its successor (DD, ZR).
  UErrorCode status = U_ZERO_ERROR;
  const icu::Region* region = icu::Region::getInstance(upper.c_str(), status);
  if (U_FAILURE(status) || region == nullptr || region->getType() != URGN_TERRITORY ||
      upper != region->getRegionCode()) {
    return "";
  }
  // Only codes that ISO 3166-1 assigns have an alpha-3 form.
  if (*uloc_getISO3Country(("_" + upper).c_str()) == '\0') return "";
  icu::UnicodeString name;
  icu::Locale("", upper.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

}  // namespace tovrin::agent
