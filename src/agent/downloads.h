// The user's downloads folder, where received files go, and the file chooser with which
// the person at the computer picks a file for the browser.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace tovrin::agent {

struct DownloadsFolder {
  std::string Path;
  std::string Display;  // with "~/" for the home folder
};

// XDG_DOWNLOAD_DIR from user-dirs.dirs in the configuration folder, else ~/Downloads.
DownloadsFolder DownloadsDirectory();

// Shows zenity's (else kdialog's) file chooser on the display (the inherited one when
// empty) until the person picks a file or closes it, or the stop is requested, which kills
// it. The chosen path, or nothing when none was chosen.
base::Result<std::optional<std::string>> PickFile(const std::string& display, std::stop_token stop);

}  // namespace tovrin::agent
