#include "core/chars.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

TEST(Hex, RoundTrips) {
  EXPECT_EQ(HexLower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(DecodeHex("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(DecodeHex("").value(), "");
  EXPECT_FALSE(DecodeHex("abc"));
  EXPECT_FALSE(DecodeHex("zz"));
  EXPECT_FALSE(DecodeHex("0g"));
}

TEST(IsAsciiSpace, TheCLocaleSet) {
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(IsAsciiSpace(c)) << int(c);
  for (char c : std::string_view("a\0\x85\xa0", 4)) EXPECT_FALSE(IsAsciiSpace(c)) << int(c);
}

}  // namespace
}  // namespace dovrik::core
