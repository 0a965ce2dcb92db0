// Files both ways between the viewer page in headless Chromium and the agent: files picked
// in the page's file input or dropped on the picture land in the agent's Downloads/Tovrin
// Transfers, and a file chosen in the real zenity on the Xvfb display (driven with xdotool)
// is saved by the browser. Xvfb, coturn, the local service, the agent and Chromium run in a
// private network; one world for the suite.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "rig/viewer_world_suite.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

class FilesEndToEndTest : public rig::ViewerWorldSuite {
 protected:
  // Each case starts with nothing received: names are numbered after what is there.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ViewerWorldSuite::SetUp());
    for (const auto& name : rig::ListDir(folder())) {
      std::error_code ec;
      std::filesystem::remove_all(folder() + "/" + name, ec);
      ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
  }
  std::string folder() const { return world->Home() + "/Downloads/Tovrin Transfers"; }
  json eval(const std::string& expr) { return world->Eval(expr).value("value", json()); }
  std::string transfers() { return eval("JSON.stringify(window.tovrinViewer.files.transfers())"); }
  // The last transfer of the page, once the condition on it (t) holds.
  json last(const std::string& condition, std::chrono::milliseconds timeout = 60s) {
    const std::string t = "window.tovrinViewer.files.transfers().at(-1)";
    if (!world->Until("(t => !!t && (" + condition + "))(" + t + ")", timeout))
      return json::object();
    return eval(t);
  }

  // A live session whose files channel is open.
  void live() {
    if (eval("window.tovrinViewer && window.tovrinViewer.state") != "live") {
      ASSERT_TRUE(world->OpenViewer()) << world->AgentLog();
    }
    ASSERT_TRUE(
        world->Until("window.tovrinViewer.channels.includes('ma.files.v1') && "
                     "!document.getElementById('get-file').disabled",
                     20s));
  }
  void reopen() {
    ASSERT_TRUE(world->EndSession());
    ASSERT_NO_FATAL_FAILURE(live());
  }

  void chooseInPage(const std::string& path) {
    auto answer = world->Drive({{"cmd", "files"}, {"selector", "#file-input"}, {"paths", {path}}});
    ASSERT_EQ(answer.value("ok", false), true) << answer;
  }

  // Asks the computer for a file and picks path in its chooser, as the person there would.
  void pickOnTheComputer(const std::string& path) {
    ASSERT_EQ(eval("document.getElementById('get-file').click(), true"), true);
    ASSERT_TRUE(world->PickInChooser(path)) << transfers() << world->AgentLog();
  }
  std::string download() {
    rig::TempDir dir;
    auto answer = world->Drive({{"cmd", "download"}, {"path", dir / "got"}, {"timeoutMs", 60000}});
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    return rig::ReadText(dir / "got");
  }

  rig::TempDir files;
};

TEST_F(FilesEndToEndTest, AThirtyMegabyteUploadArrivesWholeAndTheSameNameIsNumbered) {
  ASSERT_NO_FATAL_FAILURE(live());
  const std::string content = randomBytes(30 * 1000 * 1000, 1);
  rig::WriteText(files / "field notes.bin", content);
  ASSERT_NO_FATAL_FAILURE(chooseInPage(files / "field notes.bin"));
  json t = last("t.direction === 'upload' && t.phase !== 'waiting' && t.phase !== 'moving'", 120s);
  ASSERT_EQ(t.value("phase", ""), "saved") << transfers() << world->AgentLog();
  EXPECT_EQ(t["chunks"], "binary");
  EXPECT_EQ(t["text"], "Saved to ~/Downloads/Tovrin Transfers/field notes.bin");
  EXPECT_TRUE(rig::ReadText(folder() + "/field notes.bin") == content) << "not byte-identical";

  // The same name again, dropped on the picture this time.
  ASSERT_EQ(eval("(() => { const d = new DataTransfer(); d.items.add(new File(['second'], "
                 "'field notes.bin')); const s = document.getElementById('stage'); "
                 "s.dispatchEvent(new DragEvent('dragenter', {dataTransfer: d, bubbles: true, "
                 "cancelable: true})); return !s.dispatchEvent(new DragEvent('drop', "
                 "{dataTransfer: d, bubbles: true, cancelable: true})); })()"),
            true);
  t = last("t.name === 'field notes.bin' && t.phase === 'saved' && t.size === 6");
  EXPECT_EQ(t.value("path", ""), "~/Downloads/Tovrin Transfers/field notes 2.bin") << transfers();
  EXPECT_EQ(rig::ReadText(folder() + "/field notes 2.bin"), "second");
  EXPECT_EQ(rig::ListDir(folder()),
            (std::vector<std::string>{"field notes 2.bin", "field notes.bin"}));
}

TEST_F(FilesEndToEndTest, AFileChosenInTheComputersChooserIsSavedByTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(live());
  const std::string content = randomBytes(5 * 1000 * 1000 + 123, 2);
  rig::WriteText(files / "for the browser.dat", content);
  ASSERT_NO_FATAL_FAILURE(pickOnTheComputer(files / "for the browser.dat"));
  json t = last("t.phase !== 'moving'");
  ASSERT_EQ(t.value("phase", ""), "downloaded") << transfers() << world->AgentLog();
  EXPECT_EQ(t["chunks"], "binary");
  EXPECT_EQ(t["name"], "for the browser.dat");
  EXPECT_TRUE(download() == content) << "not byte-identical";
}

TEST_F(FilesEndToEndTest, AChooserClosedOnTheComputerIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(live());
  ASSERT_EQ(eval("document.getElementById('get-file').click(), true"), true);
  ASSERT_TRUE(world->CloseChooser()) << transfers();
  json t = last("t.phase !== 'choosing'");
  EXPECT_EQ(t.value("phase", ""), "cancelled") << transfers();
  EXPECT_EQ(t["text"], "No file was chosen on the computer.");
  EXPECT_TRUE(world->Until("window.tovrinViewer.received('file-cancelled').length > 0", 5s));
  EXPECT_TRUE(rig::Eventually([&] { return !world->ChooserShown(); }));
}

TEST_F(FilesEndToEndTest, CancellingEitherWayLeavesNoPartialFile) {
  ASSERT_NO_FATAL_FAILURE(live());
  const auto before = rig::ListDir(folder());
  rig::WriteText(files / "big.bin", randomBytes(60 * 1000 * 1000, 3));

  // The page cancels its upload part way.
  ASSERT_NO_FATAL_FAILURE(chooseInPage(files / "big.bin"));
  ASSERT_FALSE(last("t.phase === 'moving' && t.done > 0").is_null()) << transfers();
  eval("(f => f.cancel(f.transfers().at(-1).id))(window.tovrinViewer.files)");
  EXPECT_EQ(last("true")["phase"], "cancelled");
  EXPECT_TRUE(rig::Eventually([&] { return rig::ListDir(folder()) == before; }))
      << json(rig::ListDir(folder()));

  // The computer ends the session part way.
  ASSERT_NO_FATAL_FAILURE(chooseInPage(files / "big.bin"));
  ASSERT_FALSE(last("t.phase === 'moving' && t.done > 0").is_null()) << transfers();
  world->Command({"disconnect"});
  EXPECT_EQ(last("t.phase !== 'moving'")["phase"], "failed") << transfers();
  EXPECT_TRUE(rig::Eventually([&] { return rig::ListDir(folder()) == before; }))
      << json(rig::ListDir(folder()));

  // The page cancels a download; the next one works.
  ASSERT_NO_FATAL_FAILURE(live());
  ASSERT_NO_FATAL_FAILURE(pickOnTheComputer(files / "big.bin"));
  ASSERT_FALSE(last("t.phase === 'moving' && t.done > 0").is_null()) << transfers();
  eval("(f => f.cancel(f.transfers().at(-1).id))(window.tovrinViewer.files)");
  EXPECT_EQ(last("true")["phase"], "cancelled");
  rig::WriteText(files / "small.txt", "small");
  ASSERT_NO_FATAL_FAILURE(pickOnTheComputer(files / "small.txt"));
  EXPECT_EQ(last("t.phase !== 'moving'").value("phase", ""), "downloaded") << transfers();
  EXPECT_EQ(download(), "small");
}

TEST_F(FilesEndToEndTest, TextChunksCarryFilesBothWays) {
  ASSERT_NO_FATAL_FAILURE(live());
  eval("localStorage.setItem('tovrin.fileChunks', 'text'), true");
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_TRUE(world->Until("window.tovrinViewer.hostCapabilities !== null", 10s));
  const std::string content = randomBytes(300 * 1000 + 7, 4);
  rig::WriteText(files / "text way.bin", content);

  ASSERT_NO_FATAL_FAILURE(chooseInPage(files / "text way.bin"));
  json t = last("t.direction === 'upload' && t.phase !== 'waiting' && t.phase !== 'moving'");
  ASSERT_EQ(t.value("phase", ""), "saved") << transfers();
  EXPECT_EQ(t["chunks"], "text");
  EXPECT_TRUE(rig::ReadText(folder() + "/text way.bin") == content);

  ASSERT_NO_FATAL_FAILURE(pickOnTheComputer(files / "text way.bin"));
  t = last("t.phase !== 'moving'");
  ASSERT_EQ(t.value("phase", ""), "downloaded") << transfers();
  EXPECT_EQ(t["chunks"], "text");
  EXPECT_TRUE(download() == content);
  EXPECT_GE(eval("window.tovrinViewer.received('file-chunk').length"), 13);
  eval("localStorage.removeItem('tovrin.fileChunks'), true");
}

}  // namespace
}  // namespace tovrin::cli
