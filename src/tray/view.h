// What the status icon shows for a status: the state line, the picture, the tooltip
// and which menu items are there.
#pragma once

#include <string>

#include "agent/status.h"

namespace tovrin::tray {

struct View {
  std::string text;
  std::string icon;
  std::string tooltip;
  bool pauseShown = false;
  std::string pauseTitle;
  bool disconnectShown = false;
  bool operator==(const View&) const = default;
};

View ViewFor(const agent::Status& s);

}  // namespace tovrin::tray
