#include "agent/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "rig/file_mode.h"
#include "rig/process.h"
#include "rig/small_folder.h"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreTest, SavesSettingsOwnerOnlyInANewPrivateFolderAndLoadsThemBack) {
  rig::TempDir tmp;
  Store store(tmp / "config/tovrin");
  Settings s{"Kitchen PC", "dev-1", "a@example.com", true, true};
  ASSERT_TRUE(store.Save(s).ok());
  EXPECT_EQ(rig::ModeOf(tmp / "config"), 0700);
  EXPECT_EQ(rig::ModeOf(tmp / "config/tovrin"), 0700);
  EXPECT_EQ(rig::ModeOf(tmp / "config/tovrin/settings.json"), 0600);
  EXPECT_EQ(store.Load(), s);
  EXPECT_EQ(rig::ReadText(tmp / "config/tovrin/settings.json"),
            "{\n  \"deviceName\": \"Kitchen PC\",\n  \"deviceID\": \"dev-1\",\n"
            "  \"accountEmail\": \"a@example.com\",\n  \"remoteAccessPaused\": true,\n"
            "  \"keepReachable\": true\n}");
  EXPECT_EQ(namesIn(tmp / "config/tovrin"), std::vector<std::string>{"settings.json"});
}

TEST(StoreTest, EmptySettingsAreAnEmptyObject) { EXPECT_EQ(SettingsJSON({}), "{}"); }

TEST(StoreTest, LoadIsLenient) {
  struct Case {
    std::string text;
    Settings want;
  } cases[] = {
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"deviceName": 5, "deviceID": "d", "remoteAccessPaused": "yes"})",
       {"", "d", "", false, false}},
      {R"({"keepReachable": true, "extra": {}})", {"", "", "", false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettings(c.text), c.want) << c.text;
  rig::TempDir tmp;
  EXPECT_EQ(Store(tmp / "missing").Load(), Settings{});
}

TEST(StoreTest, SaveReplacesAtomically) {
  rig::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.Save({"one", "", "", false, false}).ok());
  ASSERT_TRUE(store.Save({"two", "", "", false, false}).ok());
  EXPECT_EQ(store.Load().DeviceName, "two");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(StoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  rig::TempDir tmp;
  // Root writes through a folder's permissions; a read-only mount stops it too.
  rig::SmallFolder folder(tmp / "store", 64 * 1024);
  if (!folder.Problem().empty()) GTEST_SKIP() << folder.Problem();
  Store store(folder.path());
  ASSERT_TRUE(store.Save({"old", "", "", false, false}).ok());
  ASSERT_TRUE(folder.ReadOnly(true));
  auto saved = store.Save({"new", "", "", false, false});
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(store.Load().DeviceName, "old");
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(StoreTest, AFailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // Works as root too: a folder in the target's place makes the final rename fail.
  rig::TempDir tmp;
  Store store(tmp.path());
  fs::create_directories(tmp / "credential/inside");
  auto saved = store.SaveCredential("dev", "tok");
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(fs::is_directory(tmp / "credential"));
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"credential"});
}

TEST(StoreTest, CredentialIsReadFreshAndMatchedToTheDevice) {
  rig::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.SaveCredential("dev-1", "secret").ok());
  EXPECT_EQ(rig::ModeOf(tmp / "credential"), 0600);
  EXPECT_EQ(rig::ReadText(tmp / "credential"), "dev-1 secret\n");

  struct Case {
    std::string file, deviceID;
    std::optional<std::string> want;
  } cases[] = {
      {"dev-1 secret\n", "dev-1", "secret"},         {"dev-1 secret", "dev-1", "secret"},
      {"  \n dev-1 secret \n\n", "dev-1", "secret"}, {"dev-1 secret\n", "dev-2", std::nullopt},
      {"dev-1 secret\n", "", std::nullopt},          {"dev-1\n", "dev-1", std::nullopt},
      {"dev-1 \n", "dev-1", std::nullopt},           {"", "dev-1", std::nullopt},
  };
  for (const auto& c : cases) {
    rig::WriteText(tmp / "credential", c.file);
    EXPECT_EQ(store.Credential(c.deviceID), c.want) << c.file;
  }
  store.DeleteCredential();
  EXPECT_EQ(store.Credential("dev-1"), std::nullopt);
  store.DeleteCredential();  // a missing file is not an error
}

TEST(StoreTest, SaveCredentialRefusesBadPartsAndWritesNothing) {
  rig::TempDir tmp;
  Store store(tmp.path());
  struct Case {
    const char* id;
    const char* token;
  } cases[] = {{"", "t"}, {"d", ""}, {"d d", "t"}, {"d", "t t"}, {"d", "t\nx"}, {"d\n", "t"}};
  for (const auto& c : cases) {
    auto saved = store.SaveCredential(c.id, c.token);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().Message(), "invalid credential");
  }
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

}  // namespace
}  // namespace tovrin::agent
