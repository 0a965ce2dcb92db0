// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::base {

namespace text_internal {

// The length of the white space character that s starts with (at its front) or ends with
// (at its back), or 0. White space is Unicode's, as people type it: the ASCII controls and
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000,
// in UTF-8.
inline size_t spaceAt(std::string_view s, bool back) {
  auto byte = [&](size_t length, size_t i) -> unsigned char {
    return static_cast<unsigned char>(s[back ? s.size() - length + i : i]);
  };
  if (s.empty()) return 0;
  unsigned char c = byte(1, 0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && byte(2, 0) == 0xC2 && (byte(2, 1) == 0x85 || byte(2, 1) == 0xA0)) {
    return 2;
  }
  if (s.size() < 3) return 0;
  unsigned char b0 = byte(3, 0), b1 = byte(3, 1), b2 = byte(3, 2);
  bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
               (b0 == 0xE2 && b1 == 0x80 &&
                ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
               (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
  return space ? 3 : 0;
}

}  // namespace text_internal

// Without leading and trailing white space, Unicode's included (names, file names and answers
// come from people, who paste no-break and ideographic spaces too). s is UTF-8.
inline std::string_view TrimSpace(std::string_view s) {
  while (size_t n = text_internal::spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = text_internal::spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// The first n code points of a UTF-8 text.
inline std::string FirstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the code point before them.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) {
      return std::string(s.substr(0, i));
    }
  }
  return std::string(s);
}

// ASCII lower case.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovrin::base
