#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "importer/internal/importer_testing.h"
#include "importer/internal/txt.h"
#include "support/tree_paths.h"

namespace dovrik::importer {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(testsupport::SourcePath("src/importer/testdata/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextList, LineEnds) {
  auto r = MustParse(
      "https://a.example/1\r\nhttps://a.example/2\rhttps://a.example/3\n\nhttps://a.example/4");
  ASSERT_EQ(r.Format, "txt");
  ASSERT_EQ(r.Items.size(), 4u);
  std::vector<int64_t> lines;
  for (const auto& item : r.Items) lines.push_back(item.Line);
  EXPECT_EQ(lines, (std::vector<int64_t>{1, 2, 3, 5}));
}

TEST(TextList, Aria2InputFile) {
  auto r = MustParse(readFixture("aria2_input.txt"), "txt");
  ASSERT_EQ(r.Items.size(), 2u) << r.Format;
  const Item& iso = r.Items[0];
  EXPECT_EQ(iso.Line, 2);
  EXPECT_EQ(iso.Dir, "/srv/downloads/images");
  EXPECT_EQ(iso.Name, "debian.iso");
  ASSERT_TRUE(iso.Checksum);
  EXPECT_EQ(iso.Checksum->algo, "sha256");
  EXPECT_EQ(iso.Checksum->value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(iso.Headers, (core::StringMap{{"X-Token", "abc123"}}));
  EXPECT_EQ(r.Items[1].Headers, (core::StringMap{{"User-Agent", "Fetcher/2"}}));
  EXPECT_TRUE(r.Errors.empty());
}

TEST(TextList, OptionLinesNeedIndentAndLowerCase) {
  auto r = MustParse("https://a.example/f\ndir=/x\nhttps://a.example/g\n  Dir=/y\n  out=z.bin\n");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Dir, "");
  // "  Dir=/y" ends the pending entry; the following option has none to change.
  EXPECT_EQ(r.Items[1].Dir, "");
  EXPECT_EQ(r.Items[1].Name, "");
  EXPECT_TRUE(r.Errors.empty());
}

TEST(TextList, TabSeparated) {
  auto r = MustParse("https://a.example/f\thttps://b.example/f\tMy title\tignored");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Mirrors, (std::vector<std::string>{"https://b.example/f"}));
  EXPECT_EQ(r.Items[0].Name, "My title");
}

TEST(TextList, Prose) {
  auto r = MustParse(
      "Get it at https://a.example/x.zip, or (see https://b.example/y.zip). Also "
      "https://en.example.org/wiki/Foo_(bar) works.");
  ASSERT_EQ(r.Items.size(), 3u);
  EXPECT_EQ(r.Items[0].URL, "https://a.example/x.zip");
  EXPECT_EQ(r.Items[1].URL, "https://b.example/y.zip");
  EXPECT_EQ(r.Items[2].URL, "https://en.example.org/wiki/Foo_(bar)");
  EXPECT_EQ(trimURLTail("https://x.example/a]).\"'"), "https://x.example/a");
  EXPECT_EQ(trimURLTail("https://x.example/[a]"), "https://x.example/[a]");
}

TEST(TextList, RelativeAndUnknownSchemes) {
  auto without = MustParse("/files/a.zip\nhello world\n[section]\n");
  EXPECT_TRUE(without.Items.empty());
  EXPECT_TRUE(without.Errors.empty());
  auto with = MustParse("/files/a.zip\n", "", {.BaseURL = "https://a.example/dir/"});
  ASSERT_EQ(with.Items.size(), 1u);
  EXPECT_EQ(with.Items[0].URL, "https://a.example/files/a.zip");

  auto prose =
      MustParse("see gopher://old.example/x for it\ngopher://old.example/y\nmagnet: none\n");
  ASSERT_EQ(prose.Errors.size(), 3u);
  EXPECT_EQ(prose.Errors[0].Error, "no valid URL found on this line");
  EXPECT_EQ(prose.Errors[0].Line, 1);
  EXPECT_EQ(prose.Errors[1].Error, "invalid URL: scheme \"gopher\" is not allowed");
  EXPECT_EQ(prose.Errors[2].Error, "no valid URL found on this line");
}

TEST(TextList, StopsAtTheItemLimit) {
  auto r =
      MustParse("https://a.example/1\nhttps://a.example/2\ngopher://x y\n", "", {.MaxItems = 1});
  EXPECT_EQ(r.Items.size(), 1u);
  ASSERT_EQ(r.Errors.size(), 1u);  // nothing about the third line
  EXPECT_EQ(r.Errors[0].Line, 2);
}

TEST(TextList, SplitNamePath) {
  EXPECT_EQ(splitNamePath("a.iso"), (std::pair<std::string, std::string>{"", "a.iso"}));
  EXPECT_EQ(splitNamePath("/x\\y//a.iso"), (std::pair<std::string, std::string>{"x/y", "a.iso"}));
}

}  // namespace
}  // namespace dovrik::importer
