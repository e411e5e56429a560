#include "updater/version.h"

#include <gtest/gtest.h>

namespace dovrik::updater {
namespace {

TEST(ParseVersion, AcceptsAndSplitsTheParts) {
  struct Row {
    const char* text;
    uint64_t major, minor, patch;
    std::vector<std::string> prerelease;
    std::string build;
  };
  const Row rows[] = {
      {"1.2.3", 1, 2, 3, {}, ""},
      {"v1.2.3", 1, 2, 3, {}, ""},
      {"0.2.3", 0, 2, 3, {}, ""},
      {"1.0.0-0a", 1, 0, 0, {"0a"}, ""},
      {"1.0.0+001", 1, 0, 0, {}, "001"},
      {"1.0.0-alpha-1", 1, 0, 0, {"alpha-1"}, ""},
      {"1.0.0-rc.1+build.5-x", 1, 0, 0, {"rc", "1"}, "build.5-x"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = ParseVersion(row.text);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->major, row.major);
    EXPECT_EQ(v->minor, row.minor);
    EXPECT_EQ(v->patch, row.patch);
    EXPECT_EQ(v->prerelease, row.prerelease);
    EXPECT_EQ(v->build, row.build);
  }
}

TEST(ParseVersion, RefusesWithTheFirstBrokenRule) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string valid_129 = "1.0.0+" + std::string(123, 'a');
  const Row rows[] = {
      {"upper-case V", "V1.2.3", R"(invalid version "V1.2.3": numeric field "V1" is not a number)"},
      {"two fields", "1.2", R"(invalid version "1.2": want MAJOR.MINOR.PATCH)"},
      {"four fields", "1.2.3.4", R"(invalid version "1.2.3.4": want MAJOR.MINOR.PATCH)"},
      {"empty", "", R"(invalid version "": want MAJOR.MINOR.PATCH)"},
      {"empty field", "1..3", R"(invalid version "1..3": empty numeric field)"},
      {"leading zero", "01.2.3",
       R"(invalid version "01.2.3": numeric field "01" has a leading zero)"},
      {"leading zero before the letter", "1.0a.3",
       R"(invalid version "1.0a.3": numeric field "0a" has a leading zero)"},
      {"above 64 bits", "18446744073709551616.0.0",
       R"(invalid version "18446744073709551616.0.0": parsing "18446744073709551616": value out of range)"},
      {"empty pre-release", "1.0.0-", R"(invalid pre-release in "1.0.0-": empty identifier list)"},
      {"two dots", "1.0.0-a..b", R"(invalid pre-release in "1.0.0-a..b": empty identifier)"},
      {"trailing dot", "1.0.0-a.", R"(invalid pre-release in "1.0.0-a.": empty identifier)"},
      {"numeric leading zero", "1.0.0-01",
       R"(invalid pre-release in "1.0.0-01": numeric identifier "01" has a leading zero)"},
      {"underscore", "1.0.0-beta_1",
       R"(invalid pre-release in "1.0.0-beta_1": invalid character '_')"},
      {"a quote", "1.0.0-a'b", R"(invalid pre-release in "1.0.0-a'b": invalid character '\'')"},
      {"a byte above ASCII", "1.0.0-\xc3\xa9",
       "invalid pre-release in \"1.0.0-\xc3\xa9\": invalid character '\xc3\x83'"},
      {"second plus", "1.0.0+a+b",
       R"(invalid build metadata in "1.0.0+a+b": invalid character '+')"},
      {"the build before the pre-release", "1.0.0-01+a_b",
       R"(invalid build metadata in "1.0.0-01+a_b": invalid character '_')"},
      {"the v is kept in messages", "v1.2", R"(invalid version "v1.2": want MAJOR.MINOR.PATCH)"},
      {"129 bytes", "v" + valid_129.substr(0, 128), "version longer than 128 characters"},
  };
  ASSERT_TRUE(ParseVersion(valid_129.substr(0, 128)));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::ErrorText(ParseVersion(row.text)), row.want);
  }
}

TEST(VersionCompare, PrecedenceOfSemanticVersioning) {
  const char* ordered[] = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.18446744073709551615",
      "1.0.0-alpha.18446744073709551616",  // past 64 bits: text, after every number
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      auto a = ParseVersion(ordered[i]), b = ParseVersion(ordered[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->Compare(*b), i < j ? -1 : i > j ? 1 : 0);
    }
  }
  EXPECT_EQ(ParseVersion("1.0.0+a")->Compare(*ParseVersion("1.0.0+b")), 0);
  EXPECT_EQ(ParseVersion("v1.0.0-rc.1+x")->Compare(*ParseVersion("1.0.0-rc.1")), 0);
}

}  // namespace
}  // namespace dovrik::updater
