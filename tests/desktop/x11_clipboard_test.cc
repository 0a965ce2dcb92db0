// The clipboard against xclip as the other application.
#include "desktop/x11_clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "desktop/desktop.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using namespace std::chrono_literals;
using rig::XServer;

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<XServer>(rig::XServerOptions().Size(320, 240));
    auto d = Open(x_->display());
    ASSERT_TRUE(d) << d.error().Message();
    d_ = std::move(*d);
  }

  rig::ProcessResult paste(const std::string& target = "UTF8_STRING") {
    return rig::RunProcess({"xclip", "-selection", "clipboard", "-o", "-t", target},
                           {x_->DisplayEnv()});
  }

  // xclip takes the clipboard with this text and serves it until another owner comes.
  std::unique_ptr<rig::Child> copy(const std::string& text,
                                   const std::string& target = "UTF8_STRING") {
    std::string file = dir_ / ("copy" + std::to_string(copies_++));
    rig::WriteText(file, text);
    std::uint64_t before = d_->ClipboardSerial();
    auto child =
        std::make_unique<rig::Child>(std::vector<std::string>{"xclip", "-selection", "clipboard",
                                                              "-i", "-quiet", "-t", target, file},
                                     rig::EnvChanges{x_->DisplayEnv()});
    EXPECT_TRUE(rig::Eventually([&] { return d_->ClipboardSerial() == before + 1; }));
    return child;
  }

  rig::TempDir dir_;
  int copies_ = 0;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<Desktop> d_;
};

TEST_F(X11Clipboard, ServesWhatWasSet) {
  ASSERT_TRUE(d_->SetClipboard("abc ünï"));
  for (std::string target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING"}) {
    auto got = paste(target);
    EXPECT_EQ(got.status, 0) << target << got.err;
    EXPECT_EQ(got.out, "abc ünï") << target;
  }
  auto targets = paste("TARGETS");
  EXPECT_EQ(targets.out, "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nTEXT\nSTRING\n");
  EXPECT_NE(paste("TIMESTAMP").status, 0);  // refused

  // Our own text comes back without asking anyone, and is no outside change.
  std::uint64_t serial = d_->ClipboardSerial();
  EXPECT_EQ(d_->Clipboard(1s), "abc ünï");
  EXPECT_EQ(d_->ClipboardSerial(), serial);
}

TEST_F(X11Clipboard, LimitsTextToOneMebibyteOfUtf8) {
  const std::string limit = "clipboard text must be UTF-8 and at most 1 MB";
  std::string big(kMaxClipboard, 'x');
  ASSERT_TRUE(d_->SetClipboard(big));
  auto got = paste();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.size(), big.size());
  EXPECT_EQ(got.out, big);
  EXPECT_EQ(d_->SetClipboard(big + "x").error().Message(), limit);
  EXPECT_EQ(d_->SetClipboard("bad \xff byte").error().Message(), limit);
}

TEST_F(X11Clipboard, ReadsWhatAnotherAppCopied) {
  auto owner = copy("from xclip");
  EXPECT_EQ(d_->Clipboard(2s), "from xclip");
  // One mebibyte is the most; xclip sends that much in INCR pieces.
  std::string big(kMaxClipboard, 'y');
  auto bigOwner = copy(big);
  auto got = d_->Clipboard(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  EXPECT_EQ(*got, big);
}

TEST_F(X11Clipboard, FallsBackToPlainTextTarget) {
  auto owner = copy("only text/plain", "text/plain;charset=utf-8");
  EXPECT_EQ(d_->Clipboard(2s), "only text/plain");
}

TEST_F(X11Clipboard, GivesUpOnTooMuch) {
  auto owner = copy(std::string(3'000'000, 'z'));
  EXPECT_EQ(d_->Clipboard(5s), std::nullopt);
}

TEST_F(X11Clipboard, GivesUpOnSilentOwner) {
  auto owner = copy("never sent");
  owner->Signal(SIGSTOP);
  auto slow = std::async(std::launch::async, [&] { return d_->Clipboard(500ms); });
  // A second read while the first runs is answered at once.
  EXPECT_TRUE(rig::Eventually([&] { return !d_->Clipboard(100ms).has_value(); }));
  EXPECT_EQ(slow.get(), std::nullopt);
  owner->Signal(SIGCONT);
}

TEST_F(X11Clipboard, AnotherOwnerTakesOver) {
  ASSERT_TRUE(d_->SetClipboard("mine"));
  auto owner = copy("theirs");  // the serial rises by one
  EXPECT_EQ(d_->Clipboard(2s), "theirs");
}

TEST_F(X11Clipboard, ClosedClipboardRefuses) {
  d_->Close();
  EXPECT_EQ(d_->SetClipboard("late").error().Message(), "clipboard closed");
  EXPECT_EQ(d_->Clipboard(100ms), std::nullopt);
}

TEST(X11ClipboardText, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"ü€😀", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tovrin::desktop
