#include "cli/run_options.h"

#include <fmt/format.h>

namespace tovrin::cli {
namespace {

constexpr const char* kRunUsage =
    "Usage of run:\n"
    "  -display string\n"
    "    \tX display to show, such as :0 (default: $DISPLAY)\n";

RunOptionsParse badOption(const std::string& message) {
  return {{}, 2, fmt::format("{}\n{}", message, kRunUsage)};
}

}  // namespace

RunOptionsParse ParseRunOptions(const std::vector<std::string>& args) {
  RunOptionsParse result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // Options end at the first plain argument, which is ignored with the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {{}, 0, kRunUsage};
    if (name != "display") return badOption(fmt::format("flag provided but not defined: {}", arg));
    if (!hasValue) {
      if (i + 1 >= args.size()) return badOption("flag needs an argument: -display");
      value = args[++i];
    }
    result.options.display = value;
  }
  return result;
}

}  // namespace tovrin::cli
