// What the status icon shows for a status: the state line, the picture, the tooltip
// and which menu items are there.
#pragma once

#include <string>

#include "agent/status.h"
#include "tray/icons.h"

namespace tovrin::tray {

struct View {
  std::string text;
  Icon icon = Icon::Muted;
  std::string tooltip;
  bool pauseShown = false;
  std::string pauseTitle;
  bool disconnectShown = false;
  bool operator==(const View&) const = default;
};

View ViewFor(const agent::Status& s);

}  // namespace tovrin::tray
