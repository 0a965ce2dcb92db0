#include "base/base64.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tovrin::base {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      // RFC 4648's vectors: every remainder of three, with its padding.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two digits of the alphabet, and bytes above 0x7f.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\x00\x00\x00\xff", 4), "AAAA/w=="},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(bytesOf(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace tovrin::base
