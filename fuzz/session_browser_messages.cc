// Every message a browser sends on the control, pointer and cursor channels is remote
// input: reading it, and turning its numbers into sequence numbers, buttons, pixels and
// viewport sides, must work for any bytes and never leave the screen or the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/browser_messages.h"
#include "session/sequence_gate.h"

namespace {

using namespace tovrin::session;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Visitor {
  SequenceGate& gate;

  void operator()(const PointerMessage& m) {
    auto seq = SequenceNumber(m);
    if (!seq) return;
    if (m.Kind == "move") {
      if (!gate.accept(*seq)) return;
    } else {
      gate.observe(*seq);
    }
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1, 1}, std::pair{0, 0}}) {
      if (auto p = PointerPixel(m, w, h)) check(p->X >= 0 && p->X < w && p->Y >= 0 && p->Y < h);
    }
    (void)ButtonNumber(m);
    if (NeedsInputAck(m.Kind, *seq)) check(!InputAck(*seq, m.ClientTime).dump().empty());
  }
  void operator()(const KeyMessage& m) {
    auto mods = KeyModifiers(m);
    check(mods.Present || !(mods.Ctrl || mods.Alt || mods.Shift || mods.Meta));
  }
  void operator()(const ClipboardMessage& m) {
    if (m.Text) (void)ClipboardFits(*m.Text);
  }
  void operator()(const QualityMessage& m) {
    int w = ViewportSide(m.ViewportWidth, 1280, 3840);
    int h = ViewportSide(m.ViewportHeight, 720, 2400);
    check(w >= 2 && w <= 3840 && h >= 2 && h <= 2400);
  }
  void operator()(const auto&) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SequenceGate gate;  // carried across inputs, as across one session's messages
  auto message = ParseMessageObject({reinterpret_cast<const char*>(data), size});
  if (!message) return 0;
  (void)MessageType(*message);
  std::visit(Visitor{gate}, ReadBrowserMessage(*message));
  return 0;
}
