// Test rig: file permission checks.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tovrin::rig {

// The permission bits of what is at path, or -1 when it cannot be examined.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tovrin::rig
