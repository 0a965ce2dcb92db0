// What this computer is called and runs: reported to the service and shown to viewers.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::agent {

inline constexpr const char* kOSReleasePath = "/etc/os-release";
inline constexpr const char* kMachineInfoPath = "/etc/machine-info";

struct HostFacts {
  std::string OS;       // "Debian GNU/Linux 12 (bookworm) (X11)"
  std::string Arch;     // "x86_64"
  std::string Version;  // the agent's version
};

// The facts for a desktop session type ("x11", "wayland" or empty), the operating
// system's name read from the os-release file at osRelease.
HostFacts HostInfo(std::string_view sessionType, const std::string& osRelease = kOSReleasePath);

// The pretty host name from the machine-info file, else the kernel's host name,
// else "My Linux computer".
std::string defaultComputerName(const std::string& machineInfo = kMachineInfoPath);

// The same choice from given texts, for callers that already have them.
std::string pickComputerName(std::string_view machineInfoText, std::string_view hostName);

// The English name of an ISO 3166-1 two-letter region code in any case ("se" gives
// "Sweden"); empty for anything else.
std::string countryName(std::string_view code);

}  // namespace tovrin::agent
