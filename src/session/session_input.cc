// The browser's messages by type: input applied to the desktop when it allows input, the
// capability exchange, visibility and the requests answered on the control channel. Every
// message is untrusted; the readers in browser_messages.h have made its keys safe to use.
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
                 [&](const PointerMessage& m) { handlePointer(m); },
                 [&](const KeyMessage& m) { handleKey(m); },
                 [&](const ScrollMessage& m) { handleScroll(m); },
                 [&](const ClipboardMessage& m) { handleClipboard(m); },
                 [&](const QualityMessage& m) { handleQuality(m); },
                 [&](const ReleaseAllMessage&) { opts_.Desktop->ReleaseAll(); },
                 [&](const CapabilitiesMessage& m) { handleCapabilities(m); },
                 [&](const ViewerStateMessage& m) {
                   if (m.Visible) setViewerVisible(*m.Visible);
                 },
                 [&](const ClipboardRequestMessage&) { readClipboard(false, false, false); },
                 [&](const ClipboardShortcutMessage& m) { readClipboard(true, m.Cut, m.Shift); },
                 [&](const InputStatusRequestMessage&) { sendInputStatus(); },
                 [&](const MeasurementRequestMessage&) { sendMeasurement(); },
                 // "viewport" and unknown types mean nothing here.
                 [&](const UnknownMessage&) {},
             },
             ReadBrowserMessage(message));
}

// Pointer messages move the gate, the browser's cursor and the acknowledgements even when
// the desktop takes no input: the page's own view of its input stays in step.
void RtcSession::handlePointer(const PointerMessage& message) {
  auto seq = SequenceNumber(message);
  if (!seq) return;
  const bool press = message.Kind == "down" || message.Kind == "up";
  if (message.Kind == "move") {
    // An older move that arrived late.
    if (!pointerGate_.accept(*seq)) return;
  } else {
    // A button change is never dropped, and never lowers what was seen.
    pointerGate_.observe(*seq);
  }
  if (press) noteText("pointer click");
  if (caps_.Input) {
    if (auto at = PointerPixel(message, screen_.Width, screen_.Height)) {
      (void)opts_.Desktop->MovePointer(at->X, at->Y);
      if (press) (void)opts_.Desktop->Button(ButtonNumber(message), message.Kind == "down");
    }
  }
  sendCursorUpdate(*seq);
  if (NeedsInputAck(message.Kind, *seq)) {
    sendJSON(channels_.control(), InputAck(*seq, message.ClientTime));
  }
}

void RtcSession::handleKey(const KeyMessage& message) {
  if (message.Down) noteText("keyboard");
  if (!caps_.Input || message.Code.empty()) return;
  (void)opts_.Desktop->Key(message.Code, message.Down, KeyModifiers(message));
}

void RtcSession::handleScroll(const ScrollMessage& message) {
  noteMotion("scroll");
  if (caps_.Input) (void)opts_.Desktop->Scroll(message.DeltaX, message.DeltaY);
}

// Text from the browser lands in the computer's clipboard, also when input is not allowed.
void RtcSession::handleClipboard(const ClipboardMessage& message) {
  if (!message.Text || !ClipboardFits(*message.Text)) return;
  if (auto set = opts_.Desktop->SetClipboard(*message.Text); !set) {
    base::Logf("set clipboard: {}", set.error());
  }
}

void RtcSession::handleCapabilities(const CapabilitiesMessage& message) {
  if (transfers_) transfers_->SetBinaryEnabled(message.BinaryFile);
  if (message.CursorChannel) enableCursorChannel();
  cursorShapes_ = message.CursorShapes;
  lastCursorSerial_ = 0;  // the current shape is sent again
  sendJSON(channels_.control(), json{{"type", "capabilities"},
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

void RtcSession::sendInputStatus() {
  sendJSON(channels_.control(), json{{"type", "input-status"}, {"accessibility", caps_.Input}});
}

}  // namespace tovrin::session
