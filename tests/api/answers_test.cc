// Reading the service's answers leniently.
#include <gtest/gtest.h>

#include "api/api.h"

namespace tovrin::api {
namespace {

TEST(DisplayCode, SplitsOnlyEightByteCodes) {
  struct Case {
    std::string code, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"ABCDEFGH", "ABCD-EFGH"}, {"ABCDEF", "ABCDEF"}, {"ABCDEFGHI", "ABCDEFGHI"}, {"", ""}}) {
    EXPECT_EQ((EnrollmentCode{"d", c.code, 0, 0}.DisplayCode()), c.shown) << c.code;
  }
}

TEST(Answers, KeysOfTheWrongTypeCountAsAbsent) {
  auto code = ParseEnrollmentCode(
      R"({"device_code": 7, "user_code": "WXYZ", "expires_in": "600", "interval": 5.5})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->DeviceCode, "");
  EXPECT_EQ(code->UserCode, "WXYZ");
  EXPECT_EQ(code->ExpiresIn, 0);
  EXPECT_EQ(code->Interval, 0);

  auto computer = ParseEnrolledComputer(
      R"({"deviceID": "d1", "deviceToken": null, "accountEmail": [], "newAccount": "true"})");
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->DeviceID, "d1");
  EXPECT_EQ(computer->DeviceToken, "");
  EXPECT_EQ(computer->AccountEmail, "");
  EXPECT_FALSE(computer->NewAccount);

  EXPECT_EQ(ParseErrorField(R"({"error": 400})"), "");
  EXPECT_EQ(ParseErrorField(R"({"error": "slow_down"})"), "slow_down");
  EXPECT_EQ(ParseDeviceToken(R"({"deviceToken": {"a": 1}})"), "");
}

TEST(Answers, BodiesThatAreNoObjectGiveNothing) {
  for (std::string_view body : {"", "null", "[1]", "\"x\"", "{", "{\"a\":1} trailing", "\xff"}) {
    EXPECT_FALSE(ParseEnrollmentCode(body)) << body;
    EXPECT_FALSE(ParseEnrolledComputer(body)) << body;
    EXPECT_EQ(ParseErrorField(body), "") << body;
  }
}

TEST(Answers, HugeNumbersSaturate) {
  auto code = ParseEnrollmentCode(
      R"({"device_code":"d","user_code":"u","expires_in":18446744073709551615,"interval":-3})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->ExpiresIn, INT64_MAX);
  EXPECT_EQ(code->Interval, -3);
}

TEST(EscapePathSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(EscapePathSegment("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(EscapePathSegment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(EscapePathSegment("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace tovrin::api
