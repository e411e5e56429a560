/*
 * Feeds short texts through MustParse and checks the items and errors that come back, so the cases
 * cover the line parser together with the builder behind it. TrimURLTail and SplitNamePath are
 * also called directly for edge cases. Inputs stand in the tests themselves, except the aria2 one,
 * which ReadFixture loads from testdata.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "importer/internal/importer_testing.h"
#include "importer/internal/txt.h"
#include "support/tree_paths.h"

namespace dovrik::importer {
namespace {

// Binary mode keeps line ends as stored. A file that cannot be opened yields an empty string, so
// it shows up as a wrong item count in the test.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(testsupport::SourcePath("src/importer/testdata/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextList, LineEnds) {
  auto r = MustParse(
      "https://a.example/1\r\nhttps://a.example/2\rhttps://a.example/3\n\nhttps://a.example/4");
  ASSERT_EQ(r.format, "txt");
  ASSERT_EQ(r.items.size(), 4u);
  std::vector<int64_t> lines;
  for (const auto& item : r.items) lines.push_back(item.line);
  // The empty fourth line gives no item but is counted, hence 5 for the last link.
  EXPECT_EQ(lines, (std::vector<int64_t>{1, 2, 3, 5}));
}

TEST(TextList, Aria2InputFile) {
  auto r = MustParse(ReadFixture("aria2_input.txt"), "txt");
  ASSERT_EQ(r.items.size(), 2u) << r.format;
  const Item& iso = r.items[0];
  EXPECT_EQ(iso.line, 2);
  EXPECT_EQ(iso.dir, "/srv/downloads/images");
  EXPECT_EQ(iso.name, "debian.iso");
  ASSERT_TRUE(iso.checksum);
  EXPECT_EQ(iso.checksum->algo, "sha256");
  EXPECT_EQ(iso.checksum->value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(iso.headers, (core::StringMap{{"X-Token", "abc123"}}));
  EXPECT_EQ(r.items[1].headers, (core::StringMap{{"User-Agent", "Fetcher/2"}}));
  EXPECT_TRUE(r.errors.empty());
}

// Without indentation "dir=/x" is ordinary text: it ends the first entry, and holding no "://" it
// raises no error.
TEST(TextList, OptionLinesNeedIndentAndLowerCase) {
  auto r = MustParse("https://a.example/f\ndir=/x\nhttps://a.example/g\n  Dir=/y\n  out=z.bin\n");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].dir, "");
  // "  Dir=/y" ends the pending entry; the following option has none to change.
  EXPECT_EQ(r.items[1].dir, "");
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_TRUE(r.errors.empty());
}

TEST(TextList, TabSeparated) {
  auto r = MustParse("https://a.example/f\thttps://b.example/f\tMy title\tignored");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].mirrors, (std::vector<std::string>{"https://b.example/f"}));
  // The first field that is not a link becomes the name; "ignored" comes after it and finds the
  // name taken.
  EXPECT_EQ(r.items[0].name, "My title");
}

TEST(TextList, Prose) {
  auto r = MustParse(
      "Get it at https://a.example/x.zip, or (see https://b.example/y.zip). Also "
      "https://en.example.org/wiki/Foo_(bar) works.");
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].url, "https://a.example/x.zip");
  EXPECT_EQ(r.items[1].url, "https://b.example/y.zip");
  EXPECT_EQ(r.items[2].url, "https://en.example.org/wiki/Foo_(bar)");
  EXPECT_EQ(TrimURLTail("https://x.example/a]).\"'"), "https://x.example/a");
  EXPECT_EQ(TrimURLTail("https://x.example/[a]"), "https://x.example/[a]");
}

TEST(TextList, RelativeAndUnknownSchemes) {
  auto without = MustParse("/files/a.zip\nhello world\n[section]\n");
  EXPECT_TRUE(without.items.empty());
  EXPECT_TRUE(without.errors.empty());
  auto with = MustParse("/files/a.zip\n", "", {.base_url = "https://a.example/dir/"});
  ASSERT_EQ(with.items.size(), 1u);
  EXPECT_EQ(with.items[0].url, "https://a.example/files/a.zip");

  // The finder knows no gopher scheme, so the first line yields no link. The second is a lone link
  // and gets as far as the scheme check. "magnet: none" lacks the "?" the finder needs, but its
  // prefix still gets it reported.
  auto prose =
      MustParse("see gopher://old.example/x for it\ngopher://old.example/y\nmagnet: none\n");
  ASSERT_EQ(prose.errors.size(), 3u);
  EXPECT_EQ(prose.errors[0].error, "no valid URL found on this line");
  EXPECT_EQ(prose.errors[0].line, 1);
  EXPECT_EQ(prose.errors[1].error, "invalid URL: scheme \"gopher\" is not allowed");
  EXPECT_EQ(prose.errors[2].error, "no valid URL found on this line");
}

TEST(TextList, StopsAtTheItemLimit) {
  auto r =
      MustParse("https://a.example/1\nhttps://a.example/2\ngopher://x y\n", "", {.max_items = 1});
  EXPECT_EQ(r.items.size(), 1u);
  ASSERT_EQ(r.errors.size(), 1u);  // nothing about the third line
  EXPECT_EQ(r.errors[0].line, 2);
}

TEST(TextList, SplitNamePath) {
  EXPECT_EQ(SplitNamePath("a.iso"), (std::pair<std::string, std::string>{"", "a.iso"}));
  EXPECT_EQ(SplitNamePath("/x\\y//a.iso"), (std::pair<std::string, std::string>{"x/y", "a.iso"}));
}

}  // namespace
}  // namespace dovrik::importer
