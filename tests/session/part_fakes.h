// Stand-ins at the seams of the session's parts: channels that record what a part sent,
// and a desktop that records what it was asked to do and answers as the test says.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "desktop/desktop.h"
#include "session/channel_port.h"

namespace tovrin::session {

class RecordingChannels : public ChannelPort {
 public:
  bool IsOpen(Channel channel) const override { return open.contains(channel); }
  bool SendText(Channel channel, const std::string& text) override {
    if (!IsOpen(channel) || !Fits(text.size())) return false;
    sent[channel].push_back(nlohmann::json::parse(text));
    return true;
  }
  bool SendBinary(Channel channel, const std::string& bytes) override {
    if (!IsOpen(channel) || !Fits(bytes.size())) return false;
    binary[channel].push_back(bytes);
    return true;
  }
  std::uint64_t Queued(Channel channel) const override {
    auto it = queued.find(channel);
    return it == queued.end() ? 0 : it->second;
  }
  bool Fits(std::size_t bytes) const override { return bytes <= limit; }

  // The messages of one type sent on a channel, in order.
  std::vector<nlohmann::json> Of(Channel channel, const std::string& type) const {
    std::vector<nlohmann::json> out;
    auto it = sent.find(channel);
    if (it == sent.end()) return out;
    for (const auto& m : it->second) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  std::set<Channel> open{Channel::control, Channel::pointer, Channel::files, Channel::cursor};
  std::size_t limit = 262144;
  std::map<Channel, std::uint64_t> queued;
  std::map<Channel, std::vector<nlohmann::json>> sent;
  std::map<Channel, std::vector<std::string>> binary;
};

// Every operation may be called from any thread, as on the real desktop.
class FakeDesktop : public desktop::Desktop {
 public:
  base::Status Button(int button, bool down) override {
    return record("button " + std::to_string(button) + (down ? " down" : " up"));
  }
  desktop::Capabilities Capabilities() override { return caps; }
  base::Result<frame::WritableFrame> Capture() override { return base::Error("no capture"); }
  // Answers the text set, or, while held, waits until let go or the timeout passes.
  std::optional<std::string> Clipboard(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu_);
    ++reading_;
    cv_.notify_all();
    cv_.wait_for(lock, timeout, [&] { return !hold_; });
    --reading_;
    ++readsDone_;
    cv_.notify_all();
    return text_;
  }
  std::uint64_t ClipboardSerial() override { return serial.load(); }
  void Close() override {}
  std::optional<desktop::Cursor> Cursor() override {
    std::lock_guard lock(mu_);
    return cursor;
  }
  base::Status Key(const std::string& code, bool down, desktop::Modifiers mods) override {
    std::string m = mods.Present ? std::string(mods.Ctrl ? "C" : "") + (mods.Alt ? "A" : "") +
                                       (mods.Shift ? "S" : "") + (mods.Meta ? "M" : "")
                                 : "-";
    return record("key " + code + (down ? " down " : " up ") + m);
  }
  base::Status MovePointer(int x, int y) override {
    std::lock_guard lock(mu_);
    pointer = desktop::Point{x, y};
    done_.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  std::optional<desktop::Point> Pointer() override {
    std::lock_guard lock(mu_);
    return pointer;
  }
  void ReleaseAll() override { (void)record("release all"); }
  base::Status Resize(int width, int height) override {
    if (!resizable) return base::Error("not resizable");
    screen.Width = width;
    screen.Height = height;
    screen.Resized = true;
    return record("resize " + std::to_string(width) + "x" + std::to_string(height));
  }
  base::Status RestoreSize() override {
    screen.Resized = false;
    return record("restore");
  }
  desktop::Screen Screen() override { return screen; }
  base::Status Scroll(double dx, double dy) override {
    return record("scroll " + std::to_string(static_cast<int>(dx)) + "," +
                  std::to_string(static_cast<int>(dy)));
  }
  base::Status SetClipboard(const std::string& text) override {
    return record("set clipboard " + text);
  }
  double TakeDamage() override { return 0; }
  bool OnChange(std::function<void()>) override { return false; }
  void WakeScreen() override {}

  void SetText(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // Reads wait from now on until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until a read is under way (false after 10 s).
  bool WaitReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reading_ > 0; });
  }
  int ReadsDone() {
    std::lock_guard lock(mu_);
    return readsDone_;
  }
  // What was done since the last call, in order.
  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return std::exchange(done_, {});
  }

  desktop::Capabilities caps{true, true, false, desktop::SessionKind::x11, "fake"};
  desktop::Screen screen{640, 480, "", false};
  bool resizable = false;
  std::atomic<std::uint64_t> serial{0};
  std::optional<desktop::Point> pointer = desktop::Point{0, 0};
  std::optional<desktop::Cursor> cursor;

 private:
  base::Status record(std::string what) {
    std::lock_guard lock(mu_);
    done_.push_back(std::move(what));
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  bool hold_ = false;
  int reading_ = 0;
  int readsDone_ = 0;
  std::vector<std::string> done_;
};

}  // namespace tovrin::session
