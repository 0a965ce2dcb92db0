#include "agent/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"

namespace tovrin::agent {
namespace {

// Characters that make a desktop-entry argument need quoting.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

// The executable as one argument of an Exec key: quoted when it holds a reserved
// character (with ", `, $ and \ escaped inside the quotes), then escaped as a string
// value (\ doubled, controls as \n, \t, \r), with % doubled so it is no field code.
std::string execArgument(std::string_view path) {
  std::string arg;
  bool quote = path.find_first_of(kReserved) != std::string_view::npos;
  if (quote) arg.push_back('"');
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg.push_back('\\');
    arg.push_back(c);
  }
  if (quote) arg.push_back('"');

  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string autostartEntry(const env::Environment& e, std::string_view executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Keeps this computer reachable from your browser\n"
      "Exec={} run\n"
      "Icon={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      e.AppName, execArgument(executable), e.dir);
}

}  // namespace

std::string autostartPath(const env::Environment& e) {
  // ConfigDir() is <config folder>/<dir>; its parent is the configuration folder.
  std::filesystem::path config = std::filesystem::path(e.ConfigDir()).parent_path();
  return (config / "autostart" / (e.dir + ".desktop")).string();
}

bool OpenAtLogin(const env::Environment& e) {
  struct stat st {};
  return ::lstat(autostartPath(e).c_str(), &st) == 0;
}

base::Status SetOpenAtLogin(bool on, const env::Environment& e, const std::string& selfLink) {
  std::filesystem::path path = autostartPath(e);
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::SystemError(fmt::format("remove {}", path.string()));
    }
    return {};
  }
  auto executable = env::ProgramFile(selfLink);
  if (!executable) return executable.error();
  return base::WriteFileAtomic(path.parent_path().string(), path.filename().string(),
                               autostartEntry(e, *executable), {.dir = 0755, .file = 0644});
}

}  // namespace tovrin::agent
