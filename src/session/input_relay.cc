#include "session/input_relay.h"

namespace tovrin::session {

InputRelay::InputRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels, bool input,
                       Seams seams)
    : desktop_(std::move(desktop)), channels_(channels), input_(input), seams_(std::move(seams)) {}

void InputRelay::Pointer(const PointerMessage& message) {
  auto seq = SequenceNumber(message);
  if (!seq) return;
  const bool press = message.Kind == "down" || message.Kind == "up";
  if (message.Kind == "move") {
    // An older move that arrived late.
    if (!gate_.accept(*seq)) return;
  } else {
    // A button change is never dropped, and never lowers what was seen.
    gate_.observe(*seq);
  }
  if (press) seams_.text("pointer click");
  if (input_) {
    const desktop::Screen screen = seams_.screen();
    if (auto at = PointerPixel(message, screen.Width, screen.Height)) {
      (void)desktop_->MovePointer(at->X, at->Y);
      if (press) (void)desktop_->Button(ButtonNumber(message), message.Kind == "down");
    }
  }
  seams_.pointed(*seq);
  if (NeedsInputAck(message.Kind, *seq)) {
    channels_.Send(Channel::control, InputAck(*seq, message.ClientTime));
  }
}

void InputRelay::Key(const KeyMessage& message) {
  if (message.Down) seams_.text("keyboard");
  if (!input_ || message.Code.empty()) return;
  (void)desktop_->Key(message.Code, message.Down, KeyModifiers(message));
}

void InputRelay::Scroll(const ScrollMessage& message) {
  seams_.motion("scroll");
  if (input_) (void)desktop_->Scroll(message.DeltaX, message.DeltaY);
}

void InputRelay::SendStatus() {
  channels_.Send(Channel::control, {{"type", "input-status"}, {"accessibility", input_}});
}

}  // namespace tovrin::session
