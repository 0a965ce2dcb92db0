// Lenient reading of JSON from peers: a missing key, or one of the wrong type,
// leaves the value as it was.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace tovrin::base {

template <typename T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (it->is_number_integer()) out = it->get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (it->is_number()) out = it->get<T>();
  } else {
    if (it->is_string()) out = it->get<std::string>();
  }
}

}  // namespace tovrin::base
