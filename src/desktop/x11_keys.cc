#include "desktop/x11_keys.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace tovrin::desktop {
namespace {

// Runs of codes whose numbers rise by one from the first.
struct Run {
  int first;
  std::vector<const char*> codes;
};

const std::unordered_map<std::string_view, int>& table() {
  static const auto* map = [] {
    static const std::vector<Run> runs = {
        {1,
         {"Escape",
          "Digit1",
          "Digit2",
          "Digit3",
          "Digit4",
          "Digit5",
          "Digit6",
          "Digit7",
          "Digit8",
          "Digit9",
          "Digit0",
          "Minus",
          "Equal",
          "Backspace",
          "Tab",
          "KeyQ",
          "KeyW",
          "KeyE",
          "KeyR",
          "KeyT",
          "KeyY",
          "KeyU",
          "KeyI",
          "KeyO",
          "KeyP",
          "BracketLeft",
          "BracketRight",
          "Enter",
          "ControlLeft",
          "KeyA",
          "KeyS",
          "KeyD",
          "KeyF",
          "KeyG",
          "KeyH",
          "KeyJ",
          "KeyK",
          "KeyL",
          "Semicolon",
          "Quote",
          "Backquote",
          "ShiftLeft",
          "Backslash",
          "KeyZ",
          "KeyX",
          "KeyC",
          "KeyV",
          "KeyB",
          "KeyN",
          "KeyM",
          "Comma",
          "Period",
          "Slash",
          "ShiftRight",
          "NumpadMultiply",
          "AltLeft",
          "Space",
          "CapsLock",
          "F1",
          "F2",
          "F3",
          "F4",
          "F5",
          "F6",
          "F7",
          "F8",
          "F9",
          "F10",
          "NumLock",
          "ScrollLock",
          "Numpad7",
          "Numpad8",
          "Numpad9",
          "NumpadSubtract",
          "Numpad4",
          "Numpad5",
          "Numpad6",
          "NumpadAdd",
          "Numpad1",
          "Numpad2",
          "Numpad3",
          "Numpad0",
          "NumpadDecimal"}},
        {85,
         {"Lang5", "IntlBackslash", "F11", "F12", "IntlRo", "Lang3", "Lang4", "Convert", "KanaMode",
          "NonConvert", "NumpadComma", "NumpadEnter", "ControlRight", "NumpadDivide", "PrintScreen",
          "AltRight"}},
        {102,
         {"Home", "ArrowUp", "PageUp", "ArrowLeft", "ArrowRight", "End", "ArrowDown", "PageDown",
          "Insert", "Delete"}},
        {113, {"AudioVolumeMute", "AudioVolumeDown", "AudioVolumeUp", "Power", "NumpadEqual"}},
        {119, {"Pause"}},
        {122,
         {"Lang1", "Lang2", "IntlYen", "MetaLeft", "MetaRight", "ContextMenu", "BrowserStop",
          "Again", "Props", "Undo", "Select", "Copy", "Open", "Paste", "Find", "Cut", "Help"}},
        {140, {"LaunchApp2"}},
        {142, {"Sleep", "WakeUp", "LaunchApp1"}},
        {155, {"LaunchMail", "BrowserFavorites"}},
        {158, {"BrowserBack", "BrowserForward"}},
        {161, {"Eject"}},
        {163, {"MediaTrackNext", "MediaPlayPause", "MediaTrackPrevious", "MediaStop"}},
        {171, {"MediaSelect", "BrowserHome", "BrowserRefresh"}},
        {179, {"NumpadParenLeft", "NumpadParenRight"}},
        {183, {"F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"}},
        {217, {"BrowserSearch"}},
        // Older browsers' names for the Meta keys.
        {125, {"OSLeft", "OSRight"}},
    };
    auto* m = new std::unordered_map<std::string_view, int>();
    for (const Run& run : runs) {
      int number = run.first;
      for (const char* code : run.codes) m->emplace(code, number++);
    }
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<int> keyNumber(std::string_view code) {
  auto it = table().find(code);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::size_t keyTableSize() { return table().size(); }

}  // namespace tovrin::desktop
