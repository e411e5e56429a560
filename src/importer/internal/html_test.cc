/*
 * Checks the html format at two levels: whole pages go through Parse with "html" as the format,
 * and the scanner's helpers are called directly. MustParse turns a failed parse into a result
 * without items whose format field holds the message, so such a failure shows up here as a wrong
 * item count. Cases that expect a refusal use ParseText, which keeps the error.
 */
#include "importer/internal/html.h"

#include <gtest/gtest.h>

#include "importer/internal/importer_testing.h"
#include "importer/internal/normalize.h"

namespace dovrik::importer {
namespace {

// The first base wins and is trimmed, so the second one has no effect. "/b.zip" replaces the whole
// path of the base, while "a.zip" is placed under files/. Lines count from 1 at the start of the
// input.
TEST(HTMLList, DocumentBase) {
  auto r = MustParse(
      R"(<html><head><base href=" https://cdn.example/files/ "><base href="https://other.example/">
</head><body><a href="a.zip">A</a>
<a href="/b.zip">B</a></body></html>)",
      "html");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].url, "https://cdn.example/files/a.zip");
  EXPECT_EQ(r.items[0].line, 2);
  EXPECT_EQ(r.items[1].url, "https://cdn.example/b.zip");
  EXPECT_EQ(r.items[1].line, 3);
}

TEST(HTMLList, RelativeLinksWithoutBase) {
  auto r = MustParse(
      "<p>x</p>\n<a href=a>1</a>\n<a href=b>2</a><a href=c>3</a>\n"
      "<a href='https://a.example/d'>4</a>",
      "html");
  ASSERT_EQ(r.items.size(), 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error, "3 relative link(s) skipped: no base URL");
  EXPECT_EQ(r.errors[0].line, 2);
  EXPECT_EQ(r.errors[0].text, "");
}

// Items follow source order across element kinds. The commas in 4.jpg?w=(1,2) survive because a
// srcset URL runs up to white space, and the line break inside the split href is removed. Markup
// in script and title is plain text there and yields no links.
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
  for (const auto& item : r.items) urls.push_back(item.url);
  EXPECT_EQ(
      urls,
      (std::vector<std::string>{
          "https://a.example/f.bin", "https://a.example/1.jpg", "https://a.example/2.jpg",
          "https://a.example/3.jpg", "https://a.example/4.jpg?w=(1,2)", "https://a.example/5.jpg",
          "https://a.example/splitted.zip", "https://a.example/v.mp4", "https://a.example/p.png"}));
  EXPECT_EQ(r.items[0].name, "evil name.bin");
  EXPECT_EQ(r.items[1].name, "");
  // The second f.bin link is counted here instead of becoming another item.
  EXPECT_EQ(r.duplicates, 1);
  // The fragment, mailto and javascript links are dropped by SkipRef without a message.
  EXPECT_TRUE(r.errors.empty());
}

TEST(HTMLList, Srcset) {
  // A comma ending the URL token closes the candidate, so b.jpg has no descriptor and both commas
  // after c.jpg are stripped. The comma in (x, y) is inside parentheses and does not split.
  EXPECT_EQ(ParseSrcset(" a.jpg 1x,b.jpg, c.jpg,, d.jpg (x, y) 2x, e.jpg"),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}));
  std::string many;
  for (int i = 0; i < 70; ++i) many += "i" + std::to_string(i) + ".jpg 1x, ";
  EXPECT_EQ(ParseSrcset(many).size(), 64u);
}

TEST(HTMLList, ReferenceCap) {
  std::string page;
  for (int i = 0; i < 20'100; ++i)
    page += "<a href=\"https://a.example/" + std::to_string(i) + "\">x</a>\n";
  // max_items is above the 20,100 links, so the limit that applies is the scanner's own, which
  // leaves truncated unset.
  auto r = MustParse(page, "html", {.max_items = 30'000});
  EXPECT_EQ(r.items.size(), 20'000u);
  EXPECT_FALSE(r.truncated);
}

// Deep nesting is refused before the parser sees it; wide documents of the same size, and the
// unclosed elements of bookmark exports and sloppy pages, are read whole.
TEST(HTMLList, DeepNestingIsRefusedAndWideDocumentsAreRead) {
  // An a element does not add to the nesting, so 512 spans plus this link stay at the bound.
  const std::string link = "<a href=\"https://a.example/f\">f</a>";
  struct Case {
    const char* name;
    std::string page;
    size_t links;  // SIZE_MAX: refused
  } cases[] = {
      {"200,000 nested <object>", Repeated("<object>", 200'000) + link, SIZE_MAX},
      {"120,000 nested <div>", Repeated("<div>", 120'000) + link, SIZE_MAX},
      {"nesting one past the bound", Repeated("<span>", kMaxNesting + 1) + link, SIZE_MAX},
      {"nesting at the bound", Repeated("<span>", kMaxNesting) + link, 1},
      {"120,000 sibling <div>", Repeated("<div>" + link + "</div>", 120'000), 20'000},
      {"100,000 unclosed <DT> of a bookmark export",
       "<DL><p>" + Repeated("<DT><A HREF=\"https://a.example/b\">b</A>\n", 100'000) + "</DL>",
       20'000},
      {"200,000 unclosed <p> and <li>", Repeated("<p><li>", 200'000) + link, 1},
      {"deep tags inside a script and a comment",
       "<script>" + Repeated("<div>", 10'000) + "</script><!--" + Repeated("<div>", 10'000) + "-->" +
           link,
       1},
      {"200,000 stray end tags", Repeated("</div>", 200'000) + link, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseText(c.page, "html", {.max_items = 1'000'000});
    if (c.links == SIZE_MAX) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "file: invalid HTML: elements are nested more than 512 levels deep");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Repeated links become duplicates, so only the sum tells how many references were read: 1
    // item and 19,999 duplicates make 20,000.
    EXPECT_EQ(r->items.size() + static_cast<size_t>(r->duplicates), c.links);
  }
}

// The result is the deepest point reached, not what is open at the end: the first case closes
// everything and still gives 3. The limit of 100 is above each depth here, so no scan stops early.
TEST(HTMLList, NestingOfTags) {
  struct Case {
    const char* page;
    size_t depth;
  } cases[] = {
      {"<div><div></div><div><b>x</b></div></div>", 3},
      {"<div><span></div><div>", 2},  // the end tag closes the span left open in it
      {"<img><br/><x-y/><p><p><li>", 0},
      {"<div title='>'><div title=\"<div>\"></div></div>", 2},
      {"<DIV><Div></div>", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(HtmlNesting(c.page, 100), c.depth);
  }
}

TEST(HTMLList, Helpers) {
  EXPECT_TRUE(SkipRef(" #x"));
  EXPECT_TRUE(SkipRef("data:text/plain,x"));
  EXPECT_TRUE(SkipRef("tel:123"));
  // A reference without a scheme is kept; whether it can be used depends on the base, which
  // ParseHTML checks.
  EXPECT_FALSE(SkipRef("rel/path"));
  EXPECT_FALSE(SkipRef("HTTPS://x"));
  auto base = ParseBase("https://a.example/dir/");
  auto resolved = EffectiveBase(&*base, "../other/");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->String(), "https://a.example/other/");
  // A document base that does not resolve to a valid base leaves the given one in force.
  auto kept = EffectiveBase(&*base, "mailto:x@y");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->String(), "https://a.example/dir/");
  EXPECT_FALSE(EffectiveBase(nullptr, "relative/"));
}

}  // namespace
}  // namespace dovrik::importer
