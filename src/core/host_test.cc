/*
 * Pins down how host names are normalized and compared, and which texts count as IP literals. The
 * host cases show that exactly one trailing dot is dropped, so "example.com.." and "example.com"
 * stay different hosts.
 */
#include "core/host.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

TEST(NormalizeHost, LowerCaseAndOneTrailingDot) {
  EXPECT_EQ(NormalizeHost("Example.COM."), "example.com");
  EXPECT_EQ(NormalizeHost("example.com.."), "example.com.");
  EXPECT_EQ(NormalizeHost("."), "");
  EXPECT_EQ(NormalizeHost(""), "");
  EXPECT_TRUE(SameHost("Example.COM.", "example.com"));
  EXPECT_TRUE(SameHost("example.com", "example.com."));
  EXPECT_FALSE(SameHost("cdn.example.com", "example.com"));
  EXPECT_FALSE(SameHost("example.com..", "example.com"));
  EXPECT_FALSE(SameHost("", "example.com"));
}

TEST(IsIPLiteral, Forms) {
  for (std::string_view yes : {"127.0.0.1", "0.0.0.0", "::1", "fe80::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(IsIPLiteral(yes)) << yes;
  }
  // The last entry gives its length, 9, because a view built from the bare literal would end at
  // the NUL and become a valid address.
  const std::string_view nos[] = {"",           "localhost", "1.2.3",
                                  "256.1.1.1",  "[::1]",     "fe80::1%eth0",
                                  "1.2.3.4:80", " 1.2.3.4",  std::string_view("1.2.3.4\0x", 9)};
  for (std::string_view no : nos) {
    EXPECT_FALSE(IsIPLiteral(no)) << no;
  }
}

}  // namespace
}  // namespace dovrik::core
