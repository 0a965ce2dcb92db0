#include "session/clipboard_relay.h"

#include "base/log.h"
#include "base/sleep.h"

namespace tovrin::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kClipboardTimeout = 1s;

constexpr char kNoClipboardText[] = "This computer's clipboard does not contain text under 1 MB.";
constexpr char kNotCopied[] = "The selected content on this computer could not be copied as text.";
// Text the browser's connection cannot carry in one message (it announces its own limit,
// 256 KiB for Chromium, below the 1 MB a clipboard may hold).
constexpr char kTooLargeForBrowser[] =
    "The text on this computer's clipboard is too large to send to this browser.";

}  // namespace

void ClipboardRelay::Delivery::operator()(std::function<void()> work) {
  base::MutexLock lock(mu);
  if (open) post(std::move(work));
}

ClipboardRelay::ClipboardRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels,
                               base::TaskGroup& reads, Post post)
    : desktop_(std::move(desktop)),
      channels_(channels),
      reads_(reads),
      delivery_(std::make_shared<Delivery>()) {
  delivery_->post = std::move(post);
}

void ClipboardRelay::Begin() { serial_ = desktop_->ClipboardSerial(); }

void ClipboardRelay::Check() {
  std::uint64_t serial = desktop_->ClipboardSerial();
  if (serial == serial_ || busy_) return;
  serial_ = serial;
  busy_ = true;
  reads_.Spawn([desktop = desktop_, deliver = delivery_, this](std::stop_token) {
    auto text = desktop->Clipboard(kClipboardTimeout);
    (*deliver)([this, text = std::move(text)]() mutable { changed(std::move(text)); });
  });
}

void ClipboardRelay::changed(std::optional<std::string> text) {
  busy_ = false;
  if (!text || !ClipboardFits(*text)) return;
  sendText("clipboard-changed", std::move(*text));
}

void ClipboardRelay::Paste(const ClipboardMessage& message) {
  if (!message.Text || !ClipboardFits(*message.Text)) return;
  if (auto set = desktop_->SetClipboard(*message.Text); !set) {
    base::Logf("set clipboard: {}", set.error());
  }
}

void ClipboardRelay::Request(bool shortcut, bool cut, bool shift, bool input) {
  if (busy_) return;
  busy_ = true;
  const std::uint64_t before = desktop_->ClipboardSerial();
  if (shortcut && input) {
    // Ctrl+Shift+C or X for terminals.
    desktop::Modifiers mods{.Present = true, .Ctrl = true, .Alt = false, .Shift = shift};
    const char* key = cut ? "KeyX" : "KeyC";
    (void)desktop_->Key(key, true, mods);
    (void)desktop_->Key(key, false, mods);
  }
  reads_.Spawn(
      [desktop = desktop_, deliver = delivery_, this, shortcut, before](std::stop_token stop) {
        if (shortcut) {
          // The application copies when it gets to it; an unchanged clipboard is read anyway.
          for (int i = 0; i < 10 && desktop->ClipboardSerial() == before; ++i) {
            if (!base::SleepFor(stop, 50ms)) return;
          }
        }
        auto text = desktop->Clipboard(kClipboardTimeout);
        (*deliver)([this, text = std::move(text), shortcut]() mutable {
          answered(std::move(text), shortcut);
        });
      });
}

void ClipboardRelay::answered(std::optional<std::string> text, bool shortcut) {
  busy_ = false;
  // What the browser now has is not announced again as a change.
  serial_ = desktop_->ClipboardSerial();
  if (!text || !ClipboardFits(*text)) {
    channels_.Send(Channel::control, {{"type", "clipboard-response"},
                                      {"error", shortcut ? kNotCopied : kNoClipboardText}});
    return;
  }
  sendText("clipboard-response", std::move(*text));
}

// Rather than nothing, or a message that would close the channel, a text that does not fit
// in one message becomes an error the page can show.
void ClipboardRelay::sendText(const char* type, std::string text) {
  std::string encoded = nlohmann::json{{"type", type}, {"text", std::move(text)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (channels_.Fits(encoded.size())) {
    channels_.SendText(Channel::control, encoded);
    return;
  }
  channels_.Send(Channel::control, {{"type", type}, {"error", kTooLargeForBrowser}});
}

void ClipboardRelay::Stop() {
  base::MutexLock lock(delivery_->mu);
  delivery_->open = false;
}

}  // namespace tovrin::session
