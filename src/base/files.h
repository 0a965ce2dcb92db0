// Owner-only folders and atomic file replacement.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrin::base {

// Makes the folder and its missing parents with mode 0700.
Status MakePrivateDirs(const std::string& path);

// Replaces dir/name with content: a ".tmp-" file in the same folder, mode 0600,
// written, flushed and renamed over the target. On failure the old file stays
// and no temporary file is left.
Status WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view content);

// The whole file, or an error naming why it could not be read.
Result<std::string> ReadFile(const std::string& path);

// "text: strerror(errno)" for the current errno.
Error SystemError(std::string_view what);

}  // namespace tovrin::base
