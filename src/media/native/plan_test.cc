/*
 * Checks the plan's pure functions against tables of literal inputs and expected answers. Codec
 * matching, codec splitting and the selection helpers are called directly. The signature test
 * starts from one sample plan, changes copies of it and compares each result with the signature of
 * the untouched sample, so no digest is written down here.
 */
#include "media/native/plan.h"

#include <gtest/gtest.h>

namespace dovrik::media::native {
namespace {

TEST(NativeCodecs, MatchesByAliasTable) {
  struct Row {
    std::string wanted, codecs;
    bool match;
  };
  // The family names overlap without being equal: hevc accepts dvh1 while h265 refuses it, and
  // mp4a.40.34 satisfies both mp3 and aac while mp4a.40.2 does not satisfy mp3. Case and outer
  // spaces do not count, so " VP9 " finds the vp09 entry in second place.
  const Row rows[] = {
      {"h264", "avc1.64001F,mp4a.40.2", true},
      {"AVC", "avc3.640028", true},
      {"hevc", "dvh1.05.06", true},
      {"hevc", "dvhe.05.06", true},
      {"h265", "dvh1.05.06", false},
      {"h265", "hev1.1.6.L93", true},
      {"", "anything", true},
      {"", "", true},
      {"aac", "", false},
      {"mp3", "mp4a.40.34", true},
      {"mp3", "mp4a.40.2", false},
      {"aac", "mp4a.40.34", true},
      {"theora", "theora", true},
      {"flac", "fLaC", true},
      {" VP9 ", "avc1.4d401f, vp09.00.10.08", true},
      {"ac3", "ec-3", false},
      {"eac3", "ec-3", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wanted + " / " + row.codecs);
    EXPECT_EQ(CodecMatches(row.wanted, row.codecs), row.match);
  }
}

TEST(NativeCodecs, SplitsVideoAndAudio) {
  struct Row {
    std::string codecs, video, audio;
  };
  // Order decides only within a kind: audio may be written before video, but of avc1.1 and hvc1.2
  // the first is returned. A kind that is not found gives an empty string.
  const Row rows[] = {
      {"mp4a.40.2, avc1.4d401f", "avc1.4d401f", "mp4a.40.2"},
      {"wvtt,opus", "", "opus"},
      {"avc1.1,hvc1.2", "avc1.1", ""},
      {"stpp,tx3g", "", ""},
      {",, ,", "", ""},
      {"AVC1.64001f,ec-3,mp4a", "AVC1.64001f", "ec-3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.codecs);
    auto [v, a] = SplitCodecs(row.codecs);
    EXPECT_EQ(v, row.video);
    EXPECT_EQ(a, row.audio);
  }
}

TEST(NativeSelection, FormatIDsAndSubtitles) {
  EXPECT_EQ((Selection{.format_id = "  137 + + 140 "}).FormatIDs(),
            (std::vector<std::string>{"137", "140"}));
  EXPECT_TRUE(Selection{}.FormatIDs().empty());
  // "ALL" must accept even an empty language tag, while "en" also covers the longer tag en-US.
  Selection all{.subtitles = {"ALL"}};
  EXPECT_TRUE(all.WantsSubtitle(""));
  EXPECT_TRUE(all.WantsSubtitle("de"));
  Selection en{.subtitles = {"en"}};
  EXPECT_TRUE(en.WantsSubtitle("en-US"));
  EXPECT_FALSE(en.WantsSubtitle("fr"));
  EXPECT_FALSE(Selection{}.WantsSubtitle("en"));
}

Plan SamplePlan() {
  Plan p{.engine = "hls", .title = "T"};
  Track v{.id = "video", .type = "video", .container = "ts", .source = "720p"};
  v.init = Segment{.url = "https://cdn/init.mp4?tok=1", .range = fetch::Range{0, 100}};
  for (int i = 0; i < 3; ++i) {
    v.segments.push_back({.url = "https://cdn/seg" + std::to_string(i) + ".ts?q=720&n=3"});
  }
  Track a{.id = "audio", .type = "audio", .container = "aac"};
  a.segments.push_back({.url = "https://cdn/a.aac", .range = fetch::Range{0, 50}});
  p.tracks = {v, a};
  return p;
}

TEST(NativeSignature, IgnoresTokensButNotSelectionsOrBytes) {
  const std::string base = Signature(SamplePlan());
  ASSERT_EQ(base.size(), 32u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Everything changed on this copy must stay out of the signature: queries, a fragment, the title
  // and a segment's key. Otherwise a renewed token would make a saved state look like another
  // plan's.
  Plan tokens = SamplePlan();
  tokens.tracks[0].segments[1].url = "https://cdn/seg1.ts?q=720&n=3&token=new#frag";
  tokens.tracks[0].init->url = "https://cdn/init.mp4?tok=2";
  tokens.title = "Other title";
  tokens.tracks[0].segments[0].key = Key{.url = "https://k", .iv = std::string(16, 'x')};
  EXPECT_EQ(Signature(tokens), base);

  struct Row {
    std::string name;
    std::function<void(Plan&)> change;
  };
  // Each row makes one change to a fresh sample, so a failure names the one part that the
  // signature missed.
  const Row rows[] = {
      // Two variants whose segments differ only by query: the selection itself tells them apart.
      {"another variant", [](Plan& p) { p.tracks[0].source = "480p"; }},
      {"a byte range",
       [](Plan& p) {
         p.tracks[1].segments[0].range = fetch::Range{1, 50};
       }},
      {"segment count", [](Plan& p) { p.tracks[0].segments.pop_back(); }},
      {"container", [](Plan& p) { p.tracks[1].container = "m4a"; }},
      {"track order", [](Plan& p) { std::swap(p.tracks[0], p.tracks[1]); }},
      {"engine", [](Plan& p) { p.engine = "dash"; }},
      {"no init", [](Plan& p) { p.tracks[0].init.reset(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plan p = SamplePlan();
    row.change(p);
    EXPECT_NE(Signature(p), base);
  }
  EXPECT_EQ(StripQuery("https://h/p?x=1#f"), "https://h/p");
  // "%zz" is no valid escape, so the text does not parse and even its query stays.
  EXPECT_EQ(StripQuery("%zz?x"), "%zz?x");
}

}  // namespace
}  // namespace dovrik::media::native
