// The files part with channels that record what it sent and a real transfer controller
// storing into a temporary folder.
#include "session/file_relay.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"
#include "rig/process.h"

namespace tovrin::session {
namespace {

using nlohmann::json;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class FileRelayTest : public ::testing::Test {
 protected:
  FileRelayTest() {
    FileRelay::Settings settings;
    settings.Directory = folder;
    settings.Display = "~/Downloads/Tovrin Transfers";
    settings.PickFile = [this](std::stop_token) -> base::Result<std::optional<std::string>> {
      return picked;
    };
    settings.Post = [this](std::function<void()> f) { loop.Post(std::move(f)); };
    files = std::make_unique<FileRelay>(channels, std::move(settings));
  }

  std::vector<json> sent(const char* type) const { return channels.Of(Channel::files, type); }
  void offer(std::size_t size) {
    files->Receive(
        false,
        json{{"type", "file-offer"}, {"id", kID}, {"name", "up.bin"}, {"size", size}}.dump());
  }

  rig::FakeLoop loop;
  rig::TempDir dir;
  std::string folder = dir / "Tovrin Transfers";
  RecordingChannels channels;
  std::optional<std::string> picked;
  std::unique_ptr<FileRelay> files;
};

TEST_F(FileRelayTest, AnUploadInBinaryChunksIsStored) {
  offer(10);
  ASSERT_EQ(sent("file-ready").size(), 1u);
  files->Receive(true, *transfer::EncodeBinaryChunk(kID, 0, "0123456789"));
  files->Receive(false, json{{"type", "file-complete"}, {"id", kID}}.dump());
  ASSERT_EQ(sent("file-saved").size(), 1u);
  EXPECT_EQ(sent("file-saved")[0]["path"], "~/Downloads/Tovrin Transfers/up.bin");
  EXPECT_EQ(rig::ReadText(folder + "/up.bin"), "0123456789");
}

TEST_F(FileRelayTest, MalformedMessagesAreIgnored) {
  for (const char* bad : {"not json", "[1]", R"({"type": 5})", R"({"type": "file-offer"})"}) {
    files->Receive(false, bad);
  }
  files->Receive(true, "not a chunk");
  EXPECT_EQ(sent("file-ready").size(), 0u);
}

TEST_F(FileRelayTest, ClosingDropsAnUnfinishedUpload) {
  offer(10);
  files->Receive(true, *transfer::EncodeBinaryChunk(kID, 0, "01234"));
  files->Close();
  EXPECT_EQ(rig::RunProcess({"/bin/ls", "-A", folder}).out, "");
}

// The chooser's answer is handled on the loop, and the download goes out as text chunks
// until the browser says it takes binary ones.
TEST_F(FileRelayTest, APickedFileIsOfferedOnTheLoop) {
  rig::WriteText(dir / "down.txt", "hello");
  picked = dir / "down.txt";
  files->Receive(false, json{{"type", "file-pick"}}.dump());
  ASSERT_TRUE(loop.RunUntil([&] { return !sent("file-offer").empty(); }));
  json offered = sent("file-offer")[0];
  EXPECT_EQ(offered["name"], "down.txt");
  files->Receive(false, json{{"type", "file-ready"}, {"id", offered["id"]}}.dump());
  ASSERT_FALSE(sent("file-chunk").empty());
  EXPECT_TRUE(channels.binary.empty());
}

}  // namespace
}  // namespace tovrin::session
