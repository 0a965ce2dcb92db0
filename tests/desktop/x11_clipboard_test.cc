// The clipboard against xclip as the other application.
#include "desktop/x11_clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstring>
#include <future>
#include <thread>

#include "desktop/desktop.h"
#include "rig/xserver.h"

namespace tovrin::desktop {
namespace {

using namespace std::chrono_literals;
using rig::XServer;

// Another X client on the CLIPBOARD selection, for what xclip cannot do: it owns the
// selection refusing one target, or asks for data the old way (property None).
class SelectionPeer {
 public:
  explicit SelectionPeer(const std::string& display)
      : conn_(xcb_connect(display.c_str(), nullptr)) {
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      0, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
  }
  ~SelectionPeer() {
    serving_ = {};
    xcb_disconnect(conn_);
  }

  xcb_atom_t atom(const char* name) {
    auto r =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }

  // Owns CLIPBOARD: refuses UTF8_STRING, serves the text as text/plain;charset=utf-8.
  void Own(std::string text) {
    xcb_atom_t plain = atom("text/plain;charset=utf-8");
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    serving_ = std::jthread([this, plain, text](std::stop_token stop) {
      while (!stop.stop_requested()) {
        xcb_generic_event_t* e = xcb_poll_for_event(conn_);
        if (e == nullptr) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
          auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
          xcb_selection_notify_event_t n{};
          n.response_type = XCB_SELECTION_NOTIFY;
          n.requestor = req->requestor;
          n.selection = req->selection;
          n.target = req->target;
          n.time = req->time;
          if (req->target == plain) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, req->property, plain,
                                8, text.size(), text.data());
            n.property = req->property;
          }
          ++requests_;
          char raw[32] = {};
          std::memcpy(raw, &n, sizeof n);
          xcb_send_event(conn_, 0, req->requestor, 0, raw);
          xcb_flush(conn_);
        }
        free(e);
      }
    });
  }

  // Asks the owner for a target with property None; returns the property the answer
  // names and what that property holds on our window.
  std::pair<xcb_atom_t, std::string> AskOldWay(const char* target) {
    xcb_atom_t t = atom(target);
    xcb_convert_selection(conn_, window_, clipboard_, t, XCB_NONE, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    xcb_atom_t property = XCB_NONE;
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(conn_);
      if (e == nullptr) return {XCB_NONE, ""};
      bool done = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      if (done) property = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
      free(e);
      if (done) break;
    }
    if (property == XCB_NONE) return {XCB_NONE, ""};
    auto r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
        nullptr);
    std::string value(static_cast<const char*>(xcb_get_property_value(r)),
                      xcb_get_property_value_length(r));
    free(r);
    return {property, value};
  }

  int Requests() const { return requests_; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0;
  std::atomic<int> requests_{0};
  std::jthread serving_;
};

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
  SelectionPeer owner(x_->display());
  std::uint64_t before = d_->ClipboardSerial();
  owner.Own("only text/plain");
  ASSERT_TRUE(rig::Eventually([&] { return d_->ClipboardSerial() == before + 1; }));
  EXPECT_EQ(d_->Clipboard(2s), "only text/plain");
  EXPECT_EQ(owner.Requests(), 2);  // UTF8_STRING refused, then text/plain
}

TEST_F(X11Clipboard, AnswersOldClientsInTheTargetProperty) {
  ASSERT_TRUE(d_->SetClipboard("old way"));
  SelectionPeer peer(x_->display());
  auto [property, value] = peer.AskOldWay("UTF8_STRING");
  EXPECT_EQ(property, peer.atom("UTF8_STRING"));
  EXPECT_EQ(value, "old way");
  EXPECT_EQ(peer.AskOldWay("MULTIPLE").first, static_cast<xcb_atom_t>(XCB_NONE));  // refused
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
