/*
 * Checks token parsing, template application and counter keys, mostly through tables of input and
 * expected output. Values supplies one fixed instant, offset and set of fields, so the expected
 * dates and times do not depend on the machine's clock or zone. Each table row runs under a trace
 * that names its template when an expectation fails.
 */
#include "organize/internal/templates.h"

#include <gtest/gtest.h>

namespace dovrik::organize {
namespace {

// 9 March 2025, 14:05:09 at +01:00.
TemplateValues Values(std::string name, int64_t counter = 0) {
  // The seconds are 13:05:09 UTC; the offset of 3600 makes that the 14:05:09 which the {time} row
  // expects.
  core::OffsetTime at{.utc = core::Time(std::chrono::seconds(1741525509)),
                      .offset_seconds = 3600,
                      .utc_letter = false};
  return {.name = std::move(name),
          .domain = "example.co.uk",
          .category = "Video",
          .id = "abc123",
          .time = at,
          .counter = counter};
}

TEST(ParseTokens, NamesAreLowerCaseLetters) {
  struct Row {
    std::string tmpl;
    std::vector<std::string> names;
  } rows[] = {
      {"{x{date}}", {"date"}},
      {"{Name}-{file_name}-{name}", {"name"}},
      {"{counter:4}{ext}", {"counter", "ext"}},
      {"{date} {name", {"date"}},  // no "}" after the last "{": the rest is plain text
      {"{}{:3}", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl);
    std::vector<std::string> names;
    for (const Token& t : ParseTokens(row.tmpl)) names.push_back(t.name);
    EXPECT_EQ(names, row.names);
  }
  auto tokens = ParseTokens("a{counter:12}");
  ASSERT_EQ(tokens.size(), 1u);
  // One plain byte puts the opening brace at 1. The token is 12 bytes long, so its exclusive end
  // is 13.
  EXPECT_EQ(tokens[0].start, 1u);
  EXPECT_EQ(tokens[0].end, 13u);
  EXPECT_EQ(tokens[0].arg, "12");
  EXPECT_TRUE(HasCounterToken("{category}-{counter}"));
  EXPECT_FALSE(HasCounterToken("{Counter}"));
}

// The data.tar.gz row shows an extension of two parts: base data, extension tar.gz. Its rendering,
// data tar.gz, has a blank where the suffix needs a dot, so nothing is stripped and the extension
// is appended.
TEST(ApplyTemplate, Table) {
  struct Row {
    std::string tmpl, name;
    int64_t counter;
    std::string want;  // empty: no name
  } rows[] = {
      {"{date}_{name}", "report.pdf", 0, "2025-03-09_report.pdf"},
      {"{name}.{ext}", "report.pdf", 0, "report.pdf"},
      {"{name}.PDF", "report.pdf", 0, "report.pdf"},
      {"{name}.txt", "report.pdf", 0, "report.txt.pdf"},
      {"{other}", "report.pdf", 0, "{other}.pdf"},
      {"--", "report.pdf", 0, ""},
      {" . _ ", "report.pdf", 0, ""},
      {"fixed", "report.pdf", 0, "fixed.pdf"},
      {"{Name}", "report.pdf", 0, "{Name}.pdf"},
      {"{category}-{counter:4}", "v.mp4", 1, "Video-0001.mp4"},
      {"{counter:0}", "v.mp4", 7, "7.mp4"},
      {"{counter:13}", "v.mp4", 7, "7.mp4"},
      {"{counter:x}", "v.mp4", 7, "7.mp4"},
      {"{counter:12}", "v.mp4", 7, "000000000007.mp4"},
      {"{counter:3}", "v.mp4", 12345, "12345.mp4"},
      {"{yyyy}{mm}{dd} {time}", "a", 0, "20250309 14-05-09"},
      {"{name} {ext}", "data.tar.gz", 0, "data tar.gz.tar.gz"},
      {"{domain}-{id}", "README", 0, "example.co.uk-abc123"},
      {"{date} {name", "a.pdf", 0, "2025-03-09 {name.pdf"},
      {".{name}", "a.pdf", 0, ""},  // a hidden name
      {"download", "x.bin", 0, "download.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl + " on " + row.name);
    // The limit of 200 exceeds the length of every expected name, so no row depends on shortening.
    EXPECT_EQ(ApplyTemplate(row.tmpl, 200, Values(row.name, row.counter)), row.want);
  }
  // Only the sanitizer's fallback is left: no name.
  EXPECT_EQ(ApplyTemplate("\x01", 200, Values("README")), "");
  // README has no extension, so the rendering stays exactly download and is kept as the template's
  // own word.
  EXPECT_EQ(ApplyTemplate("download", 200, Values("README")), "download");
}

TEST(CounterKey, OneFolderOneKeyAsWritten) {
  const std::string key = CounterKey("/home/u/Downloads/Video");
  EXPECT_TRUE(key.starts_with("organize.counter:"));
  EXPECT_EQ(key.size(), std::string("organize.counter:").size() + 32);
  // Cleaning removes the trailing slash and the dot segment, so these spellings share one running
  // number.
  EXPECT_EQ(CounterKey("/home/u/Downloads/Video/"), key);
  EXPECT_EQ(CounterKey("/home/u/Downloads/./Video"), key);
  // Letter case counts on this system: two folders, two counters.
  EXPECT_NE(CounterKey("/home/u/Downloads/video"), key);
  // SHA-256 of "/a", its first 16 bytes.
  EXPECT_EQ(CounterKey("/a"), "organize.counter:6a50dc8584134c7de537c0052ff6d236");
}

}  // namespace
}  // namespace dovrik::organize
