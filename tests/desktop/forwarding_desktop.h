// A real desktop behind the interface, every call passed on: a test overrides the calls it
// counts or refuses.
#pragma once

#include <memory>

#include "desktop/desktop.h"

namespace tovrin::desktop::testing {

class ForwardingDesktop : public Desktop {
 public:
  explicit ForwardingDesktop(std::shared_ptr<Desktop> real) : real_(std::move(real)) {}

  base::Status Button(int b, bool down) override { return real_->Button(b, down); }
  desktop::Capabilities Capabilities() override { return real_->Capabilities(); }
  base::Result<frame::WritableFrame> Capture() override { return real_->Capture(); }
  std::optional<std::string> Clipboard(std::chrono::nanoseconds t) override {
    return real_->Clipboard(t);
  }
  std::uint64_t ClipboardSerial() override { return real_->ClipboardSerial(); }
  void Close() override { real_->Close(); }
  std::optional<desktop::Cursor> Cursor() override { return real_->Cursor(); }
  base::Status Key(const std::string& code, bool down, Modifiers mods) override {
    return real_->Key(code, down, mods);
  }
  base::Status MovePointer(int x, int y) override { return real_->MovePointer(x, y); }
  std::optional<Point> Pointer() override { return real_->Pointer(); }
  void ReleaseAll() override { real_->ReleaseAll(); }
  base::Status Resize(int w, int h) override { return real_->Resize(w, h); }
  base::Status RestoreSize() override { return real_->RestoreSize(); }
  desktop::Screen Screen() override { return real_->Screen(); }
  base::Status Scroll(double dx, double dy) override { return real_->Scroll(dx, dy); }
  base::Status SetClipboard(const std::string& text) override { return real_->SetClipboard(text); }
  double TakeDamage() override { return real_->TakeDamage(); }
  bool OnChange(std::function<void()> changed) override {
    return real_->OnChange(std::move(changed));
  }
  bool OnPointerMotion(std::function<void()> moved) override {
    return real_->OnPointerMotion(std::move(moved));
  }
  void WakeScreen() override { real_->WakeScreen(); }

 protected:
  std::shared_ptr<Desktop> real_;
};

}  // namespace tovrin::desktop::testing
