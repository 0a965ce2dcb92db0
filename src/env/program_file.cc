#include <filesystem>
#include <string_view>

#include "env/env.h"

namespace tovrin::env {
namespace {

std::string& programFileSetting() {
  static std::string path;
  return path;
}

}  // namespace

void SetProgramFile(std::string path) { programFileSetting() = std::move(path); }

base::Result<std::string> ProgramFile(const std::string& link) {
  if (!programFileSetting().empty()) return programFileSetting();
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return base::Errorf("find executable: {}", ec.message());
  // The kernel marks a program replaced on disk since it started (an update); what is
  // wanted is the file now at that path.
  std::string path = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace tovrin::env
