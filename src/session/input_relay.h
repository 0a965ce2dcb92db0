// The browser's pointer, keys and scrolling applied to the desktop when it takes input,
// and "input-status" saying whether it does. Pointer messages are ordered by their
// sequence numbers and acknowledged even without input, so that the page's own view of
// its input stays in step. Runs on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/desktop.h"
#include "session/browser_messages.h"
#include "session/channel_port.h"
#include "session/sequence_gate.h"

namespace tovrin::session {

class InputRelay {
 public:
  struct Seams {
    std::function<desktop::Screen()> screen;  // as last seen
    // A pointer message passed the gate (the browser's cursor follows it).
    std::function<void(std::int64_t seq)> pointed;
    // Activity for the automatic quality states: typing and clicks, and motion.
    std::function<void(const char*reason)> text, motion;
  };

  // input: whether the desktop takes input.
  InputRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels, bool input,
             Seams seams);

  void Pointer(const PointerMessage& message);
  void Key(const KeyMessage& message);
  void Scroll(const ScrollMessage& message);
  // Releases every key and button held through the desktop.
  void ReleaseAll() { desktop_->ReleaseAll(); }
  void SendStatus();
  // The newest pointer message's sequence number; -1 before any.
  std::int64_t LatestSeq() const { return gate_.latest(); }

 private:
  std::shared_ptr<desktop::Desktop> desktop_;
  ChannelPort& channels_;
  const bool input_;
  Seams seams_;
  SequenceGate gate_;
};

}  // namespace tovrin::session
