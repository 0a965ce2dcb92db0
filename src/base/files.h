// Owner-only folders and atomic file replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrin::base {

// Makes the folder and its missing parents with the given mode (less the umask);
// folders that exist keep theirs.
Status MakeDirs(const std::string& path, mode_t mode);

// Makes the folder and its missing parents with mode 0700.
Status MakePrivateDirs(const std::string& path);

// Modes for WriteFileAtomic: owner-only unless a file is meant to be shared.
struct FileModes {
  mode_t dir = 0700;   // for folders it has to make
  mode_t file = 0600;  // for the file itself, exactly
};

// Replaces dir/name with content: a ".tmp-" file in the same folder with the file
// mode, written, flushed and renamed over the target. On failure the old file stays
// and no temporary file is left.
Status WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view content,
                       FileModes modes = {});

// The whole file, or an error naming why it could not be read.
Result<std::string> ReadFile(const std::string& path);

// "text: strerror(errno)" for the current errno.
Error SystemError(std::string_view what);

}  // namespace tovrin::base
