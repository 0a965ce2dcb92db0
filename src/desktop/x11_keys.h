// Browser key codes ("KeyA") to Linux input key numbers; the X key code is the number + 8.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovrin::desktop {

std::optional<int> keyNumber(std::string_view code);
std::size_t keyTableSize();

}  // namespace tovrin::desktop
