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
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(bytesOf(c.in)), c.want) << c.in;
    EXPECT_EQ(Base64Decode(c.want), std::string(c.in)) << c.want;
  }
}

TEST(Base64Test, EveryByteAtEveryRemainderComesBack) {
  std::string bytes;
  for (int i = 0; i < 770; ++i) bytes += static_cast<char>(i * 7 % 256);
  for (std::size_t n : {std::size_t{255}, std::size_t{256}, std::size_t{257}, bytes.size()}) {
    std::string_view part(bytes.data(), n);
    std::string text = Base64(bytesOf(part));
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text), std::string(part)) << n;
  }
}

TEST(Base64Test, DecodingRefusesWhatIsNotStandardBase64) {
  const std::string_view bad[] = {"Zg",
                                  "Zg=",
                                  "Zg===",
                                  "Z===",
                                  "=Zg=",
                                  "Zg==Zm8=",
                                  "Zm-v",
                                  "Zm_v",
                                  "Zm9v\n",
                                  "Zm 9",
                                  std::string_view("Zm9\0", 4)};
  for (std::string_view b : bad) {
    EXPECT_EQ(Base64Decode(b), std::nullopt) << b;
  }
}

}  // namespace
}  // namespace tovrin::base
