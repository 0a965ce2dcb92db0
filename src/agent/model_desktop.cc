// The desktop that sessions would show: found, opened and kept current.
#include "agent/model.h"
#include "base/log.h"

namespace tovrin::agent {
namespace {

constexpr auto kLookAgainAfter = std::chrono::seconds(10);

}  // namespace

void Model::refreshDesktop(bool force) {
  if (desktop_) {
    desktop::Capabilities caps = desktop_->Capabilities();
    if (caps.Screen) {
      setCaps(caps);
      return;
    }
    // The desktop went away (its server ended, or it stopped showing a screen).
    if (sessions_.Hosting()) {
      messages_.ShowProblem(
          "The desktop this computer was showing went away, so the session ended.");
      sessions_.End("session.failed", "display gone", "capture-stopped", true);
    }
    desktop_->Close();
    desktop_.reset();
    setCaps(caps);
  }
  const auto now = loop_.Now();
  if (!force && lookedForDesktop_ && now - lastDesktop_ < kLookAgainAfter) return;
  lastDesktop_ = now;
  lookedForDesktop_ = true;

  auto [display, kind] = desktop::FindDisplay(preferred_);
  display_ = display;
  desktop::Capabilities caps;
  caps.Session = kind;
  if (kind == desktop::SessionKind::x11) {
    auto opened = desktop::OpenWithFallbackAuthority(display);
    if (!opened.ok()) {
      base::Logf("desktop {}: {}", display, opened.error());
      caps.Session = desktop::SessionKind::none;
    } else {
      desktop_ = std::move(*opened);
      caps = desktop_->Capabilities();
    }
  }
  setCaps(caps);
}

std::shared_ptr<desktop::Desktop> Model::desktopForSession() {
  refreshDesktop(!(caps_.Screen && caps_.Input));
  return desktop_ && caps_.Screen && caps_.Input ? desktop_ : nullptr;
}

void Model::setCaps(const desktop::Capabilities& caps) {
  if (caps == caps_) return;
  caps_ = caps;
  sessions_.SetHostFacts(HostInfo(desktop::SessionKindName(caps.Session)));
  base::Logf("desktop: session={} server={} screen={} input={} resizable={}",
             desktop::SessionKindName(caps.Session), base::Quoted(caps.Server), caps.Screen,
             caps.Input, caps.Resizable);
  if (signaling_) signaling_->SetDesktopAllowed(caps.Screen, caps.Input);
  if (online_ && signaling_) signaling_->SendAccessState();
  if (caps.Screen && caps.Input) messages_.DesktopUsable();
  changed();
}

}  // namespace tovrin::agent
