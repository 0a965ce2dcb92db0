#include "agent/host_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "env/env.h"
#include "rig/process.h"

namespace tovrin::agent {
namespace {

TEST(HostInfoTest, NamesTheSystemFromOsReleaseWithTheSessionType) {
  rig::TempDir tmp;
  rig::WriteText(tmp / "os-release",
                 "NAME=\"Debian GNU/Linux\"\n"
                 "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                 "VERSION_ID=\"12\"\n");
  HostFacts facts = HostInfo("x11", tmp / "os-release");
  EXPECT_EQ(facts.OS, "Debian GNU/Linux 12 (bookworm) (X11)");
  EXPECT_EQ(facts.Arch, "x86_64");
  EXPECT_EQ(facts.Version, env::Version());
}

TEST(HostInfoTest, OperatingSystemCases) {
  struct Case {
    const char* osRelease;  // null: no file
    const char* sessionType;
    const char* want;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Fedora Linux 40\n", "wayland", "Fedora Linux 40 (WAYLAND)"},
      {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "", "Second"},
      {"NAME=\"Debian GNU/Linux\"\n", "x11", "Linux (X11)"},
      {" PRETTY_NAME=\"Indented\"\n", "", "Linux"},
      {"PRETTY_NAME=\"\"\"Many\"\"\n", "", "Many"},
      {nullptr, "x11", "Linux (X11)"},
      {nullptr, "", "Linux"},
  };
  for (const auto& c : cases) {
    rig::TempDir tmp;
    if (c.osRelease != nullptr) rig::WriteText(tmp / "os-release", c.osRelease);
    EXPECT_EQ(HostInfo(c.sessionType, tmp / "os-release").OS, c.want)
        << (c.osRelease ? c.osRelease : "(no file)") << " / " << c.sessionType;
  }
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

TEST(ComputerNameTest, PrettyHostnameFromMachineInfoElseTheHostName) {
  struct Case {
    const char* machineInfo;  // null: no file
    std::string want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Kitchen PC\"\n", "Kitchen PC"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=Study\n", "Study"},
      {"PRETTY_HOSTNAME=\"\"\nPRETTY_HOSTNAME=\"Second\"\n", "Second"},
      {"PRETTY_HOSTNAME=\"First\"\nPRETTY_HOSTNAME=\"Second\"\n", "First"},
      {"PRETTY_HOSTNAME=\"\"\n", hostName()},
      {"CHASSIS=laptop\n", hostName()},
      {nullptr, hostName()},
  };
  for (const auto& c : cases) {
    rig::TempDir tmp;
    if (c.machineInfo != nullptr) rig::WriteText(tmp / "machine-info", c.machineInfo);
    EXPECT_EQ(defaultComputerName(tmp / "machine-info"), c.want)
        << (c.machineInfo ? c.machineInfo : "(no file)");
  }
}

TEST(ComputerNameTest, NoUsableNameAtAllGivesTheGenericOne) {
  EXPECT_EQ(pickComputerName("PRETTY_HOSTNAME=\"\"\n", ""), "My Linux computer");
  EXPECT_EQ(pickComputerName("", ""), "My Linux computer");
  EXPECT_EQ(pickComputerName("", "box"), "box");
}

TEST(CountryNameTest, EnglishNamesOfRealTwoLetterRegionsOnly) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"se", "Sweden"}, {"FI", "Finland"}, {"fI", "Finland"}, {"US", "United States"},
      {"SWE", ""},      {"S", ""},         {"", ""},          {"ZZ", ""},   // unknown region
      {"1A", ""},       {"EU", ""},        {"QO", ""},        {"AA", ""},   // private use
      {"DD", ""},       {"UK", ""},        {"\xc3\xa9", ""},  {"S\n", ""},  // withdrawn, bytes
  };
  for (const auto& c : cases) EXPECT_EQ(countryName(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace tovrin::agent
