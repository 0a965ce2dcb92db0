#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::base {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  Office PC \n", "Office PC"},
      // Each of Unicode's white space characters beyond ASCII, at either end.
      {"\u0085a\u0085", "a"},
      {"\u00A0a\u00A0", "a"},
      {"\u1680a\u1680", "a"},
      {"\u2000a\u2000", "a"},
      {"\u2005a\u2005", "a"},
      {"\u200Aa\u200A", "a"},
      {"\u2028a\u2028", "a"},
      {"\u2029a\u2029", "a"},
      {"\u202Fa\u202F", "a"},
      {"\u205Fa\u205F", "a"},
      {"\u3000a\u3000", "a"},
      {"\u00A0 \u3000\t", ""},
      // Inside the text, white space stays.
      {"\u3000Living\u00A0room PC\u2003", "Living\u00A0room PC"},
      // Neighbours of white space are not white space.
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero width space
      {"\u2009\u200Ca", "\u200Ca"},        // zero width non-joiner after a thin space
      {"\u00A1a\u1681", "\u00A1a\u1681"},
      {"\u2030a\u3001", "\u2030a\u3001"},
      {"café ", "café"},
      // A lone byte of a white space sequence is not white space.
      {"\xC2", "\xC2"},
      {"a\x85", "a\x85"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace tovrin::base
