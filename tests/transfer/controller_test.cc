// The transfer controller against a real folder: what lands there, what is said to the
// browser, and what is left when something goes wrong.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <random>

#include "agent/log_capture.h"
#include "base/base64.h"
#include "rig/file_mode.h"
#include "rig/process.h"
#include "transfer/transfer.h"

namespace tovrin::transfer {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherID[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

constexpr char kOfferRefused[] =
    "This file can't be sent to this computer. Choose one file no larger than 100 MB and try "
    "again.";
constexpr char kFolderFailed[] =
    "This computer couldn't save to its Downloads folder. Check that it has free space, then try "
    "again.";
constexpr char kDamaged[] =
    "The upload was damaged on the way to this computer. Try sending the file again.";
constexpr char kSaveFailed[] =
    "This computer couldn't save the uploaded file. Check that it has free space, then try "
    "again.";
constexpr char kEndedEarly[] =
    "The upload stopped before the whole file arrived. Try sending it again.";
constexpr char kNotSendable[] = "Choose a regular file no larger than 100 MB.";

std::string randomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string base64(std::string_view s) {
  return base::Base64({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() { make(); }

  void make(std::function<PickResult(std::stop_token)> pick = nullptr) {
    controller.reset();
    Controller::Options o;
    o.Directory = folder();
    o.DisplayDirectory = "~/Downloads/Tovrin Transfers";
    o.SendJSON = [this](const json& m) {
      std::lock_guard lock(mu);
      sent.push_back(m);
      changed.notify_all();
      return jsonQueued;
    };
    o.SendBinary = [this](std::string frame) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(frame));
      return binaryQueued;
    };
    o.PickFile = std::move(pick);
    controller = std::make_unique<Controller>(std::move(o));
  }

  std::string folder() const { return home / "Downloads/Tovrin Transfers"; }

  // What was sent since the last look.
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::vector<std::string> takeFrames() {
    std::lock_guard lock(mu);
    return std::exchange(frames, {});
  }
  // Waits for a message sent from another thread.
  bool waitSent(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return sent.size() >= count; });
  }

  void offer(const std::string& id, const std::string& name, std::int64_t size) {
    controller->Handle({{"type", "file-offer"}, {"id", id}, {"name", name}, {"size", size}});
  }
  // A whole upload in binary chunks of at most 64 KiB; the messages it got.
  std::vector<json> upload(const std::string& id, const std::string& name,
                           const std::string& content) {
    offer(id, name, static_cast<std::int64_t>(content.size()));
    for (std::size_t at = 0, i = 0; at < content.size(); at += kLargestBinaryChunk, ++i) {
      controller->HandleBinary(
          *EncodeBinaryChunk(id, i, std::string_view(content).substr(at, kLargestBinaryChunk)));
    }
    controller->Handle({{"type", "file-complete"}, {"id", id}});
    return take();
  }
  // The last message must be this "file-error", and no file may be left in the folder.
  void expectFailedCleanly(const std::string& message, const json& id) {
    auto got = take();
    ASSERT_FALSE(got.empty());
    json want = {{"type", "file-error"}, {"message", message}};
    if (!id.is_null()) want["id"] = id;
    EXPECT_EQ(got.back(), want);
    EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{});
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = home / name;
    rig::WriteText(path, content);
    return path;
  }

  // Downloads path with every chunk acknowledged as soon as it is sent; the bytes that
  // arrived and the messages in order.
  std::string download(const std::string& path, std::vector<json>& messages) {
    controller->SendFileToBrowser(path);
    auto got = take();
    if (got.size() != 1 || got[0]["type"] != "file-offer") {
      ADD_FAILURE() << json(got);
      return "";
    }
    std::string id = got[0]["id"];
    messages = got;
    controller->Handle({{"type", "file-ready"}, {"id", id}});
    std::string received;
    for (int acked = 0;; ++acked) {
      std::string payload;
      auto frames = takeFrames();
      auto more = take();
      messages.insert(messages.end(), more.begin(), more.end());
      for (const auto& f : frames) received += DecodeBinaryChunk(f)->Payload;
      for (const auto& m : more) {
        if (m["type"] == "file-chunk")
          received += *base::Base64Decode(m["data"].get<std::string>());
      }
      if (!messages.empty() &&
          (messages.back()["type"] == "file-complete" || messages.back()["type"] == "file-error")) {
        break;
      }
      if (acked > 5000) {
        ADD_FAILURE() << "no end";
        break;
      }
      controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", acked}});
    }
    return received;
  }

  rig::TempDir home;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<json> sent;
  std::vector<std::string> frames;
  bool jsonQueued = true;
  bool binaryQueued = true;
  std::unique_ptr<Controller> controller;
};

// ---- Uploads

TEST_F(ControllerTest, AnUploadArrivesWholeUnderItsNameAndOnlyTheOwnerCanReadIt) {
  std::string content = randomBytes(3 * kLargestBinaryChunk + 17);
  auto got = upload(kID, "report.pdf", content);
  ASSERT_EQ(got.size(), 6u) << json(got);
  EXPECT_EQ(got[0], (json{{"type", "file-ready"}, {"id", kID}}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(got[1 + i], (json{{"type", "file-ack"}, {"id", kID}, {"index", i}}));
  EXPECT_EQ(got[5], (json{{"type", "file-saved"},
                          {"id", kID},
                          {"name", "report.pdf"},
                          {"path", "~/Downloads/Tovrin Transfers/report.pdf"}}));
  EXPECT_EQ(rig::ReadText(folder() + "/report.pdf"), content);
  EXPECT_EQ(rig::ModeOf(folder() + "/report.pdf"), 0600);
  EXPECT_EQ(rig::ModeOf(folder()), 0700);
  EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{"report.pdf"});
}

TEST_F(ControllerTest, TextChunksAndAZeroByteFileWorkToo) {
  std::string content = randomBytes(2 * kLargestTextChunk + 5, 2);
  offer(kID, "a/b/c.txt", static_cast<std::int64_t>(content.size()));
  for (std::size_t at = 0, i = 0; at < content.size(); at += kLargestTextChunk, ++i) {
    // Numbers may come as floating values without a fraction.
    controller->Handle({{"type", "file-chunk"},
                        {"id", kID},
                        {"index", static_cast<double>(i)},
                        {"data", base64(content.substr(at, kLargestTextChunk))}});
  }
  controller->Handle({{"type", "file-complete"}, {"id", kID}});
  auto got = take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["name"], "c.txt") << json(got);
  EXPECT_EQ(rig::ReadText(folder() + "/c.txt"), content);

  got = upload(kOtherID, "empty", "");
  ASSERT_EQ(got.size(), 2u) << json(got);
  EXPECT_EQ(got[1]["type"], "file-saved");
  EXPECT_EQ(rig::ReadText(folder() + "/empty"), "");
}

TEST_F(ControllerTest, ANameThatIsTakenGetsANumberAndTheOldFileStays) {
  ASSERT_TRUE(upload(kID, "notes.txt", "first").back()["type"] == "file-saved");
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"notes.txt", "notes 2.txt"},
      {"notes.txt", "notes 3.txt"},
      {".bashrc", ".bashrc"},
      {".bashrc", ".bashrc 2"},  // a name that starts with its only dot has no extension
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar 2.gz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto got = upload(kID, c.name, std::to_string(++n));
    EXPECT_EQ(got.back()["name"], c.stored) << json(got);
    EXPECT_EQ(got.back()["path"], std::string("~/Downloads/Tovrin Transfers/") + c.stored);
    EXPECT_EQ(rig::ReadText(folder() + "/" + c.stored), std::to_string(n));
  }
  EXPECT_EQ(rig::ReadText(folder() + "/notes.txt"), "first");
}

TEST_F(ControllerTest, AFileThatAppearsUnderTheNameDuringTheUploadIsNotReplaced) {
  offer(kID, "race.bin", 3);
  controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "new"));
  rig::WriteText(folder() + "/race.bin", "someone else's");
  controller->Handle({{"type", "file-complete"}, {"id", kID}});
  auto got = take();
  EXPECT_EQ(got.back()["name"], "race 2.bin") << json(got);
  EXPECT_EQ(rig::ReadText(folder() + "/race.bin"), "someone else's");
  EXPECT_EQ(rig::ReadText(folder() + "/race 2.bin"), "new");
}

TEST_F(ControllerTest, OffersOutsideTheRulesAreRefused) {
  agent::LogCapture log;
  struct Case {
    const char* what;
    json offer;
    json answerID;  // null: the answer has no id
  } cases[] = {
      {"one byte over 100 MiB", {{"id", kID}, {"name", "a"}, {"size", kLargestFile + 1}}, kID},
      {"negative size", {{"id", kID}, {"name", "a"}, {"size", -1}}, kID},
      {"size with a fraction", {{"id", kID}, {"name", "a"}, {"size", 1.5}}, kID},
      {"size as text", {{"id", kID}, {"name", "a"}, {"size", "10"}}, kID},
      {"no size", {{"id", kID}, {"name", "a"}}, kID},
      {"huge size", {{"id", kID}, {"name", "a"}, {"size", 1e300}}, kID},
      {"id not a UUID", {{"id", "abc"}, {"name", "a"}, {"size", 1}}, "abc"},
      {"id not a string", {{"id", 5}, {"name", "a"}, {"size", 1}}, nullptr},
      {"no id", {{"name", "a"}, {"size", 1}}, nullptr},
      {"name ..", {{"id", kID}, {"name", ".."}, {"size", 1}}, kID},
      {"name of spaces", {{"id", kID}, {"name", "   "}, {"size", 1}}, kID},
      {"name a NUL", {{"id", kID}, {"name", std::string(1, '\0')}, {"size", 1}}, kID},
      {"no name", {{"id", kID}, {"size", 1}}, kID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json m = c.offer;
    m["type"] = "file-offer";
    controller->Handle(m);
    ASSERT_NO_FATAL_FAILURE(expectFailedCleanly(kOfferRefused, c.answerID));
  }
  EXPECT_NE(log.Text().find("file upload rejected: invalid id, name, or size 104857601"),
            std::string::npos)
      << log.Text();

  // The largest size is taken; a second upload while it runs is not.
  offer(kID, "big", kLargestFile);
  EXPECT_EQ(take(), (std::vector<json>{{{"type", "file-ready"}, {"id", kID}}}));
  offer(kOtherID, "second", 1);
  EXPECT_EQ(
      take(),
      (std::vector<json>{{{"type", "file-error"}, {"message", kOfferRefused}, {"id", kOtherID}}}));
  // The first goes on.
  controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "x"));
  EXPECT_EQ(take(), (std::vector<json>{{{"type", "file-ack"}, {"id", kID}, {"index", 0}}}));
}

TEST_F(ControllerTest, DamagedChunksEndTheUploadAndLeaveNoFile) {
  agent::LogCapture log;
  const std::string twoChunks = randomBytes(2 * kLargestTextChunk);
  struct Case {
    const char* what;
    std::function<void(Controller&)> send;  // after chunk 0 arrived
  } cases[] = {
      {"binary index 2 while 1 is expected",
       [](Controller& c) { c.HandleBinary(*EncodeBinaryChunk(kID, 2, "x")); }},
      {"binary index 0 again",
       [](Controller& c) { c.HandleBinary(*EncodeBinaryChunk(kID, 0, "x")); }},
      {"binary chunk for an unknown id",
       [](Controller& c) { c.HandleBinary(*EncodeBinaryChunk(kOtherID, 1, "x")); }},
      {"frame with other magic",
       [](Controller& c) {
         auto f = *EncodeBinaryChunk(kID, 1, "x");
         f[3] = '2';
         c.HandleBinary(f);
       }},
      {"frame too short", [](Controller& c) { c.HandleBinary("MAF1"); }},
      {"frame payload over 64 KiB",
       [](Controller& c) {
         c.HandleBinary(*EncodeBinaryChunk(kID, 1, "") + std::string(kLargestBinaryChunk + 1, 'a'));
       }},
      {"more bytes than offered",
       [&](Controller& c) { c.HandleBinary(*EncodeBinaryChunk(kID, 1, twoChunks)); }},
      {"text chunk over 24 KiB",
       [&](Controller& c) {
         c.Handle({{"type", "file-chunk"},
                   {"id", kID},
                   {"index", 1},
                   {"data", base64(twoChunks.substr(0, kLargestTextChunk + 1))}});
       }},
      {"text chunk with the id in other letters",
       [](Controller& c) {
         c.Handle({{"type", "file-chunk"},
                   {"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                   {"index", 1},
                   {"data", "eA=="}});
       }},
      {"text chunk out of order",
       [](Controller& c) {
         c.Handle({{"type", "file-chunk"}, {"id", kID}, {"index", 3}, {"data", "eA=="}});
       }},
      {"text chunk with a fractional index",
       [](Controller& c) {
         c.Handle({{"type", "file-chunk"}, {"id", kID}, {"index", 1.5}, {"data", "eA=="}});
       }},
      {"text chunk that is not base64",
       [](Controller& c) {
         c.Handle({{"type", "file-chunk"}, {"id", kID}, {"index", 1}, {"data", "e A="}});
       }},
      {"text chunk without data",
       [](Controller& c) {
         c.Handle({{"type", "file-chunk"}, {"id", kID}, {"index", 1}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(kID, "target.bin", 2 * kLargestTextChunk);
    controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "y"));
    take();
    c.send(*controller);
    ASSERT_NO_FATAL_FAILURE(expectFailedCleanly(kDamaged, kID));
  }
  EXPECT_NE(log.Text().find("file upload: malformed or out-of-order chunk 2"), std::string::npos);
  EXPECT_NE(log.Text().find("file upload: malformed binary frame (4 bytes)"), std::string::npos);
  // Chunks with no upload at all change nothing and say nothing.
  controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "x"));
  controller->Handle({{"type", "file-chunk"}, {"id", kID}, {"index", 0}, {"data", "eA=="}});
  EXPECT_EQ(take(), std::vector<json>{});
}

TEST_F(ControllerTest, ABinaryChunkMayNameTheUploadInOtherLetters) {
  offer(kID, "case.bin", 1);
  controller->HandleBinary(*EncodeBinaryChunk("0F8FAD5B-D9CB-469F-A165-70867728950E", 0, "z"));
  controller->Handle({{"type", "file-complete"}, {"id", kID}});
  auto got = take();
  ASSERT_EQ(got.size(), 3u) << json(got);
  EXPECT_EQ(got[1], (json{{"type", "file-ack"}, {"id", kID}, {"index", 0}}));
  EXPECT_EQ(got[2]["type"], "file-saved");
}

TEST_F(ControllerTest, CompletingEarlyCancellingAndClosingLeaveNoFile) {
  offer(kID, "short.bin", 10);
  controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "12345"));
  // Another id's completion is not this upload's.
  controller->Handle({{"type", "file-complete"}, {"id", kOtherID}});
  EXPECT_EQ(rig::ListDir(folder()).size(), 1u);
  controller->Handle({{"type", "file-complete"}, {"id", kID}});
  ASSERT_NO_FATAL_FAILURE(expectFailedCleanly(kEndedEarly, kID));

  for (json cancel : {json{{"type", "file-cancel"}, {"id", kID}}, json{{"type", "file-cancel"}}}) {
    offer(kID, "cancelled.bin", 10);
    controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "12345"));
    take();
    controller->Handle({{"type", "file-cancel"}, {"id", kOtherID}});
    EXPECT_EQ(rig::ListDir(folder()).size(), 1u);
    controller->Handle(cancel);
    EXPECT_EQ(take(), std::vector<json>{}) << cancel;
    EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{}) << cancel;
    // What still comes for it is damage to no upload: nothing is said.
    controller->HandleBinary(*EncodeBinaryChunk(kID, 1, "67890"));
    EXPECT_EQ(take(), std::vector<json>{});
  }

  offer(kID, "closed.bin", 10);
  controller->HandleBinary(*EncodeBinaryChunk(kID, 0, "12345"));
  take();
  controller->Close();
  EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{});
  // Closed: offers are ignored.
  offer(kOtherID, "later.bin", 1);
  EXPECT_EQ(take(), std::vector<json>{});
  EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{});
}

TEST_F(ControllerTest, AFolderThatCannotBeMadeIsSaidSo) {
  rig::WriteText(home / "Downloads", "a file where the folder should be");
  offer(kID, "a.txt", 1);
  EXPECT_EQ(take(),
            (std::vector<json>{{{"type", "file-error"}, {"message", kFolderFailed}, {"id", kID}}}));
}

// A small tmpfs as the transfer folder's disk: writes run out of space part way.
TEST_F(ControllerTest, AFullDiskFailsTheUploadAndLeavesNothing) {
  static bool ownNamespace = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  std::string disk = home / "Downloads";
  ::mkdir(disk.c_str(), 0700);
  if (!ownNamespace || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  agent::LogCapture log;
  offer(kID, "big.bin", 4 * kLargestBinaryChunk);
  std::vector<json> got = take();
  for (int i = 0; i < 4 && got.back()["type"] != "file-error"; ++i) {
    controller->HandleBinary(*EncodeBinaryChunk(kID, i, randomBytes(kLargestBinaryChunk, i)));
    auto more = take();
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got.back(), (json{{"type", "file-error"}, {"message", kSaveFailed}, {"id", kID}}))
      << json(got);
  EXPECT_EQ(rig::ListDir(folder()), std::vector<std::string>{});
  EXPECT_NE(log.Text().find("file upload: write failed: "), std::string::npos) << log.Text();
  // Space again: the next upload works.
  EXPECT_EQ(upload(kOtherID, "small.bin", "fits").back()["type"], "file-saved");
  ::umount2(disk.c_str(), MNT_DETACH);
}

// ---- Downloads

TEST_F(ControllerTest, BinaryDownloadsGoEightChunksAheadAndCompleteAfterTheLastAck) {
  controller->SetBinaryEnabled(true);
  std::string content = randomBytes(3 * kLargestBinaryChunk + 100, 3);
  std::string path = writeFile("photo.jpg", content);
  controller->SendFileToBrowser(path);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  std::string id = got[0]["id"];
  EXPECT_TRUE(ValidID(id));
  EXPECT_EQ(id, DecodeBinaryChunk(*EncodeBinaryChunk(id, 0, ""))->ID);  // upper case
  EXPECT_EQ(got[0], (json{{"type", "file-offer"},
                          {"id", id},
                          {"name", "photo.jpg"},
                          {"size", content.size()},
                          {"direction", "download"}}));
  // Nothing before the browser is ready.
  EXPECT_EQ(takeFrames().size(), 0u);
  controller->Handle({{"type", "file-ready"}, {"id", id}});
  auto frames = takeFrames();
  ASSERT_EQ(frames.size(), 4u);
  std::string received;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto chunk = DecodeBinaryChunk(frames[i]);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->ID, id);
    EXPECT_EQ(chunk->Index, i);
    received += chunk->Payload;
  }
  EXPECT_EQ(received, content);
  EXPECT_EQ(take(), std::vector<json>{});
  // Early, duplicate and foreign acknowledgements count for nothing.
  for (json ack : {json{{"type", "file-ack"}, {"id", id}, {"index", 1}},
                   json{{"type", "file-ack"}, {"id", kID}, {"index", 0}}}) {
    controller->Handle(ack);
  }
  for (int i = 0; i < 3; ++i) controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", i}});
  controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", 2}});
  EXPECT_EQ(take(), std::vector<json>{});
  controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", 3}});
  EXPECT_EQ(take(), (std::vector<json>{{{"type", "file-complete"}, {"id", id}}}));
  controller->Handle({{"type", "file-received"}, {"id", id}});
  // Over: the next download may start.
  controller->SendFileToBrowser(path);
  EXPECT_EQ(take().at(0)["type"], "file-offer");
}

TEST_F(ControllerTest, TextDownloadsUseSmallerChunksAndWaitAfterEight) {
  std::string content = randomBytes(8 * kLargestTextChunk + 1000, 4);  // 9 chunks
  controller->SendFileToBrowser(writeFile("data.csv", content));
  std::string id = take().at(0)["id"];
  controller->Handle({{"type", "file-ready"}, {"id", id}});
  auto got = take();
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i]["type"], "file-chunk");
    EXPECT_EQ(got[i]["index"], i);
    EXPECT_EQ(base::Base64Decode(got[i]["data"].get<std::string>())->size(), kLargestTextChunk);
  }
  controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", 0}});
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["index"], 8);
  EXPECT_EQ(base::Base64Decode(got[0]["data"].get<std::string>())->size(), 1000u);
  EXPECT_EQ(takeFrames().size(), 0u);

  // A file with nothing in it completes at once.
  std::vector<json> messages;
  controller->Handle({{"type", "file-cancel"}, {"id", id}});
  EXPECT_EQ(download(writeFile("empty", ""), messages), "");
  EXPECT_EQ(messages.back()["type"], "file-complete") << json(messages);
}

TEST_F(ControllerTest, FilesThatCannotBeSentAreRefused) {
  agent::LogCapture log;
  std::string fifo = home / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = home / "huge";
  rig::WriteText(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), kLargestFile + 1), 0);
  std::string link = home / "link-to-folder";
  ASSERT_EQ(::symlink(home.path().c_str(), link.c_str()), 0);
  for (const std::string& path :
       {home.path(), std::string("/dev/null"), fifo, huge, home / "missing", link}) {
    controller->SendFileToBrowser(path);
    EXPECT_EQ(take(), (std::vector<json>{{{"type", "file-error"}, {"message", kNotSendable}}}))
        << path;
  }
  EXPECT_NE(log.Text().find("file download refused: \"" + huge + "\""), std::string::npos)
      << log.Text();
  // The largest size, and a link to a file, are sent.
  ASSERT_EQ(::truncate(huge.c_str(), kLargestFile), 0);
  controller->SendFileToBrowser(huge);
  EXPECT_EQ(take().at(0)["size"], kLargestFile);
  controller->Handle({{"type", "file-cancel"}});
  std::string target = writeFile("target.txt", "x");
  ASSERT_EQ(::symlink(target.c_str(), (home / "link.txt").c_str()), 0);
  controller->SendFileToBrowser(home / "link.txt");
  EXPECT_EQ(take().at(0)["name"], "link.txt");
  // One at a time.
  controller->SendFileToBrowser(target);
  EXPECT_EQ(take(),
            (std::vector<json>{{{"type", "file-error"},
                                {"message",
                                 "A file is already downloading from this computer. Wait for it to "
                                 "finish, then try again."}}}));
}

TEST_F(ControllerTest, AFileThatChangesWhileItDownloadsIsCutOrFails) {
  controller->SetBinaryEnabled(true);
  std::string content = randomBytes(10 * kLargestBinaryChunk, 5);
  std::string path = writeFile("growing.log", content);
  controller->SendFileToBrowser(path);
  std::string id = take().at(0)["id"];
  rig::WriteText(path, content + "more that came later");
  controller->Handle({{"type", "file-ready"}, {"id", id}});
  std::string received;
  for (int i = 0; i < 10; ++i) controller->Handle({{"type", "file-ack"}, {"id", id}, {"index", i}});
  for (const auto& f : takeFrames()) received += DecodeBinaryChunk(f)->Payload;
  EXPECT_EQ(received, content);
  EXPECT_EQ(take(), (std::vector<json>{{{"type", "file-complete"}, {"id", id}}}));
  controller->Handle({{"type", "file-received"}, {"id", id}});

  controller->SendFileToBrowser(path);
  id = take().at(0)["id"];
  ASSERT_EQ(::truncate(path.c_str(), 3 * kLargestBinaryChunk), 0);
  controller->Handle({{"type", "file-ready"}, {"id", id}});
  EXPECT_EQ(takeFrames().size(), 3u);
  EXPECT_EQ(
      take(),
      (std::vector<json>{{{"type", "file-error"},
                          {"message",
                           "The file got smaller while it was downloading. Try again once it has "
                           "stopped changing."},
                          {"id", id}}}));
}

TEST_F(ControllerTest, AChunkThatCannotBeQueuedEndsTheDownload) {
  std::string path = writeFile("f.bin", randomBytes(100));
  const std::string kCouldNotKeepUp =
      "The download stopped because the connection couldn't keep up. Try again.";
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    controller->SetBinaryEnabled(binary);
    controller->SendFileToBrowser(path);
    std::string id = take().at(0)["id"];
    // The chunk's own way is refused; the error is still recorded.
    binaryQueued = !binary;
    jsonQueued = binary;
    controller->Handle({{"type", "file-ready"}, {"id", id}});
    jsonQueued = binaryQueued = true;
    EXPECT_EQ(take().back(),
              (json{{"type", "file-error"}, {"message", kCouldNotKeepUp}, {"id", id}}));
    takeFrames();
  }
}

// ---- The chooser

TEST_F(ControllerTest, TheChoosersAnswerBecomesAnOfferACancelOrAnError) {
  agent::LogCapture log;
  std::string path = writeFile("chosen.txt", "chosen");
  struct Case {
    const char* what;
    PickResult answer;
    json want;
  } cases[] = {
      {"chosen", std::optional<std::string>(path), {{"type", "file-offer"}}},
      {"closed", std::optional<std::string>(), {{"type", "file-cancelled"}}},
      {"failed",
       base::Error("no file chooser: install zenity"),
       {{"type", "file-error"},
        {"message", "This computer couldn't show a file chooser. Try again."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make([answer = c.answer](std::stop_token) { return answer; });
    controller->Handle({{"type", "file-pick"}});
    ASSERT_TRUE(waitSent(1));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    for (auto& [key, value] : c.want.items()) EXPECT_EQ(got[0][key], value) << got[0];
  }
  EXPECT_NE(log.Text().find("file picker: no file chooser: install zenity"), std::string::npos);

  make();
  controller->Handle({{"type", "file-pick"}});
  EXPECT_EQ(
      take(),
      (std::vector<json>{{{"type", "file-error"},
                          {"message",
                           "This computer can't show a file chooser. Install zenity, then try "
                           "again."}}}));
}

TEST_F(ControllerTest, ACancelOrCloseStopsTheChooserAndItsAnswerIsDropped) {
  std::atomic<int> running = 0, stopped = 0;
  std::string path = writeFile("late.txt", "late");
  auto pick = [&](std::stop_token stop) -> PickResult {
    running++;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    stopped++;
    return std::optional<std::string>(path);  // what a chooser killed too late might say
  };
  make(pick);
  controller->Handle({{"type", "file-pick"}});
  ASSERT_TRUE(rig::Eventually([&] { return running == 1; }));
  // Cancelling one transfer by id leaves the chooser open.
  controller->Handle({{"type", "file-cancel"}, {"id", kID}});
  // A second pick replaces the first.
  controller->Handle({{"type", "file-pick"}});
  ASSERT_TRUE(rig::Eventually([&] { return running == 2 && stopped == 1; }));
  controller->Handle({{"type", "file-cancel"}});
  ASSERT_TRUE(rig::Eventually([&] { return stopped == 2; }));

  controller->Handle({{"type", "file-pick"}});
  ASSERT_TRUE(rig::Eventually([&] { return running == 3; }));
  controller->Close();
  ASSERT_TRUE(rig::Eventually([&] { return stopped == 3; }));
  // Closed: no new chooser.
  controller->Handle({{"type", "file-pick"}});
  controller.reset();
  EXPECT_EQ(running, 3);
  EXPECT_EQ(take(), std::vector<json>{});
}

}  // namespace
}  // namespace tovrin::transfer
