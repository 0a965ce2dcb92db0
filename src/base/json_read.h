// Lenient reading of JSON from peers: a missing key, or one of the wrong type,
// leaves the value as it was.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tovrin::base {

// The key's value when it holds the JSON type T is read from (bool from true and false,
// integers from integral numbers within T's range, floating point from any number, strings
// from strings); nothing when the key is missing, of another type, or j is not an object.
template <typename T>
std::optional<T> KeyAs(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Compared before converting: a value out of range would wrap.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (std::in_range<T>(v)) return static_cast<T>(v);
    } else if (it->is_number_integer()) {
      auto v = it->get<std::int64_t>();
      if (std::in_range<T>(v)) return static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (it->is_number()) return it->get<T>();
  } else {
    static_assert(std::is_same_v<T, std::string>);
    if (it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

template <typename T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  if (auto value = KeyAs<T>(j, key)) out = std::move(*value);
}

// For messages that decode whole or not at all: reads the key as ReadKey does, and says false
// when it is there (and not null) with another type.
template <typename T>
bool ReadTypedKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  auto value = KeyAs<T>(j, key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace tovrin::base
