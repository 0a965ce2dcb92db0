#pragma once

#include <string>
#include <string_view>

namespace tovrin::cli {

// The usage text with the program name filled in.
std::string UsageText(std::string_view program);

}  // namespace tovrin::cli
