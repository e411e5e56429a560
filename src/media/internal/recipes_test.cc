#include "media/internal/recipes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrik::media {
namespace {

TEST(Repairs, SiteRepairsAndCleanURL) {
  struct Row {
    std::string name;
    std::string address;
    std::vector<Repaired> want;
  };
  const std::string vimeo = "https://www.vimeo.com/channels/staff/123456/0123abcdef";
  const std::vector<Row> rows = {
      {"vimeo channel with hash", vimeo,
       {{"vimeo-player", "https://player.vimeo.com/video/123456?h=0123abcdef", vimeo}}},
      {"vimeo plain id", "https://vimeo.com/76979871",
       {{"vimeo-player", "https://player.vimeo.com/video/76979871", "https://vimeo.com/76979871"}}},
      {"vimeo id of 4 digits", "https://vimeo.com/1234", {}},
      {"vimeo subdomain is not the site", "https://xx.vimeo.com/76979871", {}},
      {"bilibili language prefix keeps query and fragment",
       "https://m.bilibili.com/en-US/video/BV1xx?p=2#t=3",
       {{"bilibili-plain", "https://m.bilibili.com/video/BV1xx?p=2#t=3", ""}}},
      {"bilibili without prefix", "https://www.bilibili.com/video/BV1xx", {}},
      {"dailymotion player", "https://geo.dailymotion.com/player.html?video=x8a_b-C",
       {{"dailymotion-page", "https://www.dailymotion.com/video/x8a_b-C", ""}}},
      {"dailymotion value with a dot", "https://geo.dailymotion.com/player.html?video=x8.a", {}},
      {"dailymotion value of 65", "https://geo.dailymotion.com/player?video=" + std::string(65, 'a'),
       {}},
      {"only tracking keys", "https://example.com/v?utm_source=a&fbclid=b",
       {{"clean-url", "https://example.com/v", ""}}},
      {"tracking key in capitals and escaped underscore",
       "https://example.com/v?id=7&UTM_Medium=x&utm%5Fcampaign=y#frag",
       {{"clean-url", "https://example.com/v?id=7#frag", ""}}},
      {"bare word and odd escapes stay as written",
       "https://example.com/v?flag&a=%2f%2F&gclid=1&b=c+d",
       {{"clean-url", "https://example.com/v?flag&a=%2f%2F&b=c+d", ""}}},
      {"no tracking keys", "https://example.com/v?id=7&x=y", {}},
      {"site repair before clean-url", "https://vimeo.com/123456?utm_source=tw",
       {{"vimeo-player", "https://player.vimeo.com/video/123456",
         "https://vimeo.com/123456?utm_source=tw"},
        {"clean-url", "https://vimeo.com/123456", ""}}},
      {"no host", "/relative?utm_source=x", {}},
      {"does not parse", "https://exa mple.com/?utm_source=x", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Repairs(row.address), row.want);
  }
}

TEST(Repairs, LoginWalls) {
  EXPECT_TRUE(LoginWalled("https://www.instagram.com/stories/someone/123"));
  EXPECT_FALSE(LoginWalled("https://www.instagram.com/p/abc"));
  EXPECT_TRUE(LoginWalled("https://m.facebook.com/groups/42/posts/7"));
  EXPECT_TRUE(LoginWalled("https://facebook.com/groups/42"));
  EXPECT_FALSE(LoginWalled("https://web.facebook.com/groups/42"));
  EXPECT_FALSE(LoginWalled("http://[::1"));
}

TEST(Repairs, SiteOf) {
  EXPECT_EQ(SiteOf("https://www.example.co.uk:8443/a"), "example.co.uk");
  EXPECT_EQ(SiteOf("https://a.b.Example.CO.uk./a"), "example.co.uk");
  EXPECT_EQ(SiteOf("https://co.uk/x"), "co.uk");
  EXPECT_EQ(SiteOf("http://127.0.0.1:8080/x"), "127.0.0.1");
  EXPECT_EQ(SiteOf("http://[::1"), "");
}

TEST(RecipeBook, SitesAreDroppedWholeWhenFull) {
  RecipeBook book;
  book.Put("", true, "x");
  EXPECT_TRUE(book.Get("").Empty());
  for (size_t i = 0; i < RecipeBook::kMaxSites; ++i) book.Put(fmt::format("s{}.com", i), true, "");
  // An existing site with a recipe is updated in place.
  book.Put("s1.com", false, "clean-url");
  EXPECT_EQ(book.Get("s1.com").repair, "clean-url");
  EXPECT_TRUE(book.Get("s2.com").cookies);
  // The 513th site empties the map before it is stored.
  book.Put("new.com", true, "vimeo-player");
  EXPECT_TRUE(book.Get("s2.com").Empty());
  EXPECT_EQ(book.Get("new.com").repair, "vimeo-player");
}

TEST(RecipeBook, StreamNotes) {
  RecipeBook book;
  const core::Time t0(std::chrono::seconds(1'700'000'000));
  book.PutStream("https://a.example/v", true, true, "yt-dlp 2025.01.01", t0);
  EXPECT_TRUE(book.StreamsFirst("https://a.example/v", true, "yt-dlp 2025.01.01", t0));
  EXPECT_FALSE(book.StreamsFirst("https://a.example/v", false, "yt-dlp 2025.01.01", t0));
  EXPECT_FALSE(book.StreamsFirst("https://a.example/v", true, "yt-dlp 2025.02.01", t0));
  EXPECT_TRUE(book.StreamsFirst("https://a.example/v", true, "yt-dlp 2025.01.01",
                                t0 + std::chrono::minutes(10) - std::chrono::seconds(1)));
  EXPECT_FALSE(book.StreamsFirst("https://a.example/v", true, "yt-dlp 2025.01.01",
                                 t0 + std::chrono::minutes(10)));
  book.PutStream("https://a.example/v", false, true, "", t0);
  EXPECT_FALSE(book.StreamsFirst("https://a.example/v", true, "yt-dlp 2025.01.01", t0));
}

TEST(RecipeBook, PageStreamsKeepWhatFits) {
  RecipeBook book;
  const core::Time t0(std::chrono::seconds(1'700'000'000));
  std::vector<core::MediaStream> streams = {
      {.url = "https://cdn.example/" + std::string(30000, 'a'), .type = "hls", .mime = "m",
       .size = 9, .referer = "https://p.example/", .cookies = "sid=1"},
      {.url = "https://cdn.example/" + std::string(36000, 'b')},
      {.url = "https://cdn.example/c"},
  };
  // The first two need some 66,000 bytes: the second one passes 65,536, so it and the third go.
  book.PutPageStreams({"https://p.example/", "", "https://p.example/alt"}, streams, 42.5, t0);
  auto got = book.PageStreamsOf("https://p.example/alt", t0);
  ASSERT_EQ(got.streams.size(), 1u);
  EXPECT_EQ(got.duration, 42.5);
  EXPECT_EQ(got.streams[0].type, "hls");
  EXPECT_EQ(got.streams[0].referer, "https://p.example/");
  EXPECT_EQ(got.streams[0].size, 0);
  EXPECT_EQ(got.streams[0].cookies, "");
  EXPECT_EQ(book.PageStreamsOf("https://p.example/", t0).streams.size(), 1u);
  EXPECT_TRUE(book.PageStreamsOf("https://p.example/", t0 + std::chrono::minutes(10)).streams.empty());
  EXPECT_TRUE(book.PageStreamsOf("https://other.example/", t0).streams.empty());

  // Exactly 65,536 bytes pass.
  RecipeBook exact;
  exact.PutPageStreams({"k"}, {{.url = std::string(65536 - 3, 'u'), .mime = "m", .referer = "rr"}},
                       0, t0);
  EXPECT_EQ(exact.PageStreamsOf("k", t0).streams.size(), 1u);
  RecipeBook over;
  over.PutPageStreams({"k"}, {{.url = std::string(65537, 'u')}}, 0, t0);
  EXPECT_TRUE(over.PageStreamsOf("k", t0).streams.empty());
}

}  // namespace
}  // namespace dovrik::media
