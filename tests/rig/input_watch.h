// Injected input as the X server reports it to another client: xinput's XI2 raw events on
// the root window, read as short words.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rig/process.h"
#include "rig/xserver.h"

namespace tovrin::rig {

// "kp38" key press, "kr38" key release, "bp5"/"br5" button press and release.
using InputEvents = std::vector<std::string>;

class InputWatch {
 public:
  // mark(x, y) moves the pointer; its motion marks where a batch of events ends. Throws
  // when xinput reports nothing.
  InputWatch(const XServer& x, std::function<void(int x, int y)> mark);

  // The key and button events since the last call; nothing when the end mark did not
  // show up in time.
  std::optional<InputEvents> Since();

 private:
  InputEvents parse() const;
  std::size_t motions(InputEvents* all = nullptr) const;

  std::function<void(int, int)> mark_;
  Child child_;
  int next_ = 1;
  std::size_t consumed_ = 0;
};

}  // namespace tovrin::rig
