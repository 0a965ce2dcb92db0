// The browser's messages by type, each to the part of its concern, and the capability
// exchange. Every message is untrusted; the readers in browser_messages.h have made its keys
// safe to use.
#include <variant>

#include "session/session_rtc.h"

namespace tovrin::session {
namespace {

template <typename... F>
struct Handlers : F... {
  using F::operator()...;
};
// C++20 deduces this itself; clang 14, which scripts/tidy uses, still needs the guide.
template <typename... F>
Handlers(F...) -> Handlers<F...>;

}  // namespace

void RtcSession::dispatch(const json& message) {
  std::visit(Handlers{
                 [&](const PointerMessage& m) { input_->Pointer(m); },
                 [&](const KeyMessage& m) { input_->Key(m); },
                 [&](const ScrollMessage& m) { input_->Scroll(m); },
                 [&](const ClipboardMessage& m) { clipboard_->Paste(m); },
                 [&](const QualityMessage& m) {
                   // The viewport goes to the surface first: the quality's target follows it.
                   display_->Update(m);
                   quality_->Request(m.Request);
                   display_->ScheduleReconcile();
                 },
                 [&](const ReleaseAllMessage&) { input_->ReleaseAll(); },
                 [&](const CapabilitiesMessage& m) { handleCapabilities(m); },
                 [&](const ViewerStateMessage& m) {
                   if (m.Visible) quality_->SetVisible(*m.Visible);
                 },
                 [&](const ClipboardRequestMessage&) {
                   clipboard_->Request(false, false, false, caps_.Input);
                 },
                 [&](const ClipboardShortcutMessage& m) {
                   clipboard_->Request(true, m.Cut, m.Shift, caps_.Input);
                 },
                 [&](const InputStatusRequestMessage&) { input_->SendStatus(); },
                 [&](const MeasurementRequestMessage&) { measurements_->Request(); },
                 // "viewport" and unknown types mean nothing here.
                 [&](const UnknownMessage&) {},
             },
             ReadBrowserMessage(message));
}

void RtcSession::handleCapabilities(const CapabilitiesMessage& message) {
  files_->SetBinary(message.BinaryFile);
  if (message.CursorChannel) enableCursorChannel();
  cursor_->SetShapes(message.CursorShapes);
  channels_.Send(Channel::control, json{{"type", "capabilities"},
                                        {"binaryFile", true},
                                        {"cursorChannel", true},
                                        {"adaptiveQuality", true},
                                        {"viewport", true},
                                        {"cursorShapes", true},
                                        {"matchedDisplay", caps_.Resizable}});
}

void RtcSession::enableCursorChannel() {
  if (channels_.get(Channel::cursor) || !peer_) return;
  channels_.openCursor(*peer_, poster());
}

}  // namespace tovrin::session
