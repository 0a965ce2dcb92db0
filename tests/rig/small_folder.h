// A folder on a tmpfs of its own, which a test can fill up or make read-only: the faults of
// a real disk, without root's habit of writing through permissions. The mount lives in a
// mount namespace that this test process (and the children it starts afterwards) alone sees.
#pragma once

#include <string>

namespace tovrin::rig {

class SmallFolder {
 public:
  // Mounts a tmpfs of `bytes` on path, creating it. Empty Problem() when it worked.
  SmallFolder(std::string path, long bytes);
  ~SmallFolder();
  SmallFolder(const SmallFolder&) = delete;
  SmallFolder& operator=(const SmallFolder&) = delete;

  // Why the folder could not be made (for example, no right to make a mount namespace).
  const std::string& Problem() const { return problem_; }
  const std::string& path() const { return path_; }

  // Fills what is left with a file of its own, so the next write finds no room; Free
  // removes it. False when that did not work.
  bool Fill();
  void Free();
  // Makes the folder read-only for every program, even those with files open in it.
  bool ReadOnly(bool on);

 private:
  std::string path_;
  std::string problem_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

}  // namespace tovrin::rig
