/*
 * Checks which references in a page become items, in which order, and how relative ones are
 * resolved. Most cases parse a whole page through MustParse and compare the resulting items,
 * errors and line numbers. The srcset splitter and the base helpers are also called directly,
 * since their edge cases are easier to see without a page around them.
 */
#include "importer/html.h"

#include <gtest/gtest.h>

#include "importer/importer_testing.h"
#include "importer/normalize.h"

namespace dovrik::importer {
namespace {

// The first base element wins and the spaces around its address are dropped. The leading slash of
// /b.zip replaces the whole base path, files/ included.
TEST(HTMLList, DocumentBase) {
  auto r = MustParse(
      R"(<html><head><base href=" https://cdn.example/files/ "><base href="https://other.example/">
</head><body><a href="a.zip">A</a>
<a href="/b.zip">B</a></body></html>)",
      "html");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].URL, "https://cdn.example/files/a.zip");
  EXPECT_EQ(r.Items[0].Line, 2);
  EXPECT_EQ(r.Items[1].URL, "https://cdn.example/b.zip");
  EXPECT_EQ(r.Items[1].Line, 3);
}

// The three relative links share one error entry, which takes the line of the first of them, 2.
// The absolute link on the last line needs no base and is kept.
TEST(HTMLList, RelativeLinksWithoutBase) {
  auto r = MustParse(
      "<p>x</p>\n<a href=a>1</a>\n<a href=b>2</a><a href=c>3</a>\n"
      "<a href='https://a.example/d'>4</a>",
      "html");
  ASSERT_EQ(r.Items.size(), 1u);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Error, "3 relative link(s) skipped: no base URL");
  EXPECT_EQ(r.Errors[0].Line, 2);
  EXPECT_EQ(r.Errors[0].Text, "");
}

// Markup inside script and title is plain text and gives no links, and the line break inside an
// href is removed. The comma in w=(1,2) stays in its URL, while the one after 2x ends a srcset
// candidate.
TEST(HTMLList, ElementsAndNames) {
  auto r = MustParse(R"html(<A HREF="https://a.example/f.bin" DOWNLOAD="../evil name.bin">x</A>
<img alt="pic" src="https://a.example/1.jpg" data-src="https://a.example/2.jpg"
  srcset="https://a.example/3.jpg 1x, https://a.example/4.jpg?w=(1,2) 2x,https://a.example/5.jpg 3w">
<a href="#top">t</a><a href="mailto:x@y">m</a><a href="javascript:void(0)">j</a>
<a href="https://a.example/f.bin">again</a>
<a href="https://a.example/split
ted.zip">s</a>
<script>var s = '<a href="https://a.example/script">';</script>
<title><a href="https://a.example/title"></title>
<video src="https://a.example/v.mp4" poster="https://a.example/p.png"></video>)html",
                     "html");
  std::vector<std::string> urls;
  for (const auto& item : r.Items) urls.push_back(item.URL);
  EXPECT_EQ(
      urls,
      (std::vector<std::string>{
          "https://a.example/f.bin", "https://a.example/1.jpg", "https://a.example/2.jpg",
          "https://a.example/3.jpg", "https://a.example/4.jpg?w=(1,2)", "https://a.example/5.jpg",
          "https://a.example/splitted.zip", "https://a.example/v.mp4", "https://a.example/p.png"}));
  EXPECT_EQ(r.Items[0].Name, "evil name.bin");
  EXPECT_EQ(r.Items[1].Name, "");
  EXPECT_EQ(r.Duplicates, 1);
  EXPECT_TRUE(r.Errors.empty());
}

TEST(HTMLList, Srcset) {
  EXPECT_EQ(parseSrcset(" a.jpg 1x,b.jpg, c.jpg,, d.jpg (x, y) 2x, e.jpg"),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}));
  std::string many;
  for (int i = 0; i < 70; ++i) many += "i" + std::to_string(i) + ".jpg 1x, ";
  EXPECT_EQ(parseSrcset(many).size(), 64u);
}

// References have a cap of their own: 20,100 links under an item limit of 30,000 stop at 20,000,
// and Truncated stays false.
TEST(HTMLList, ReferenceCap) {
  std::string page;
  for (int i = 0; i < 20'100; ++i)
    page += "<a href=\"https://a.example/" + std::to_string(i) + "\">x</a>\n";
  auto r = MustParse(page, "html", {.MaxItems = 30'000});
  EXPECT_EQ(r.Items.size(), 20'000u);
  EXPECT_FALSE(r.Truncated);
}

TEST(HTMLList, Helpers) {
  EXPECT_TRUE(skipRef(" #x"));
  EXPECT_TRUE(skipRef("data:text/plain,x"));
  EXPECT_TRUE(skipRef("tel:123"));
  EXPECT_FALSE(skipRef("rel/path"));
  EXPECT_FALSE(skipRef("HTTPS://x"));
  auto base = parseBase("https://a.example/dir/");
  auto resolved = effectiveBase(&*base, "../other/");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->String(), "https://a.example/other/");
  // An unusable base leaves the page's own in force; with neither, as in the last check, there is
  // no base at all.
  auto kept = effectiveBase(&*base, "mailto:x@y");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->String(), "https://a.example/dir/");
  EXPECT_FALSE(effectiveBase(nullptr, "relative/"));
}

}  // namespace
}  // namespace dovrik::importer
