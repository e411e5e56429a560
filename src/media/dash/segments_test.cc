#include "media/dash/segments.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/dash/dash_testing.h"
#include "media/fetch/fetch_testing.h"
#include "support/http_test_server.h"

namespace dovrik::media::dash {
namespace {

using testing::MessageOf;

Manifest Make(const std::string& xml, const std::string& url = "https://cdn.example/x/manifest.mpd") {
  auto mpd = Parse(xml);
  EXPECT_TRUE(mpd) << core::ErrorText(mpd);
  return Manifest{.mpd = mpd ? std::move(*mpd) : MPD{}, .url = *core::ParseURL(url)};
}

// The segment URLs' last path elements, or the error's message.
std::vector<std::string> Names(const core::Result<Addressed>& a) {
  if (!a) return {MessageOf(a.error())};
  std::vector<std::string> out;
  for (const auto& s : a->segments) out.push_back(s.url.substr(s.url.rfind('/') + 1));
  return out;
}

TEST(DASHExpand, Identifiers) {
  struct Row {
    std::string tmpl, want;
  };
  const Row rows[] = {
      {"seg-$Number%05d$.m4s", "seg-00042.m4s"},
      {"$Time$", "180000"},
      {"$Number%3x$", "02a"},
      {"$Number%03X$-$Number%o$", "02A-$Number%o$"},
      {"$Bandwidth%010d$", "0000500000"},
      {"$SubNumber$", "42"},
      {"$RepresentationID%05d$/$RepresentationID$", "v$1/v$1"},
      {"a$$b", "a$b"},
      {"$$Number$$", "$Number$"},
      {"$Number$$", "$Number$"},
      {"$Foo$", "$Foo$"},
      {"$Number%d$", "$Number%d$"},
      {"$Number%123d$", "$Number%123d$"},
      {"$Number%0d$", "42"},
      {"$Number", "$Number"},
      {"$$$Number$", "$42"},
      {std::string("a\0b$$c", 7), std::string("a\0b$c", 6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tmpl);
    EXPECT_EQ(Expand(row.tmpl, "v$1", 500000, 42, 180000), row.want);
  }
  EXPECT_EQ(Expand("$Number%3x$", "", 0, 255, 0), "0ff");
  EXPECT_EQ(Expand("$Time%05d$", "", 0, 0, -42), "-00042");
  EXPECT_EQ(Expand("$Time%x$", "", 0, 0, std::numeric_limits<int64_t>::min()), "$Time%x$");
  EXPECT_EQ(Expand("$Time%1x$", "", 0, 0, std::numeric_limits<int64_t>::min()),
            "-8000000000000000");
}

TEST(DASHAddressing, ByteRangesAndReferences) {
  struct Row {
    std::string text;
    std::optional<fetch::Range> want;
  };
  const Row rows[] = {
      {"0-0", fetch::Range{0, 1}},
      {" 100-199 ", fetch::Range{100, 100}},
      {"0-9223372036854775806", fetch::Range{0, std::numeric_limits<int64_t>::max()}},
      {"0-9223372036854775807", std::nullopt},
      {"10-9", std::nullopt},
      {"-5", std::nullopt},
      {"5", std::nullopt},
      {"a-b", std::nullopt},
      {"1 -2", std::nullopt},
      {"-1-2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ParseRange(row.text);
    ASSERT_EQ(r.has_value(), row.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *row.want);
    } else {
      EXPECT_EQ(MessageOf(r.error()), "invalid DASH manifest: bad byte range \"" + row.text + "\"");
    }
  }
  auto bad = ResolveRef(*core::ParseURL("https://h/"), "http://bad host/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(MessageOf(bad.error()), "invalid DASH manifest: bad URL \"http://bad host/\"");
}

TEST(DASHAddressing, BaseURLsByLevel) {
  const Manifest m = Make(R"(<MPD><Period><BaseURL>p/</BaseURL>
    <AdaptationSet><BaseURL>  </BaseURL><BaseURL>a/</BaseURL><BaseURL>alt/</BaseURL>
      <Representation id="r"><BaseURL>r/</BaseURL>
        <SegmentList><SegmentURL media="s1.m4s"/></SegmentList></Representation>
      <Representation id="abs"><BaseURL>https://other.example/z/</BaseURL>
        <SegmentList><SegmentURL media="s1.m4s"/></SegmentList></Representation>
    </AdaptationSet></Period></MPD>)");
  const auto& p = m.mpd.periods[0];
  const auto& as = p.adaptation_sets[0];
  auto a = TrackSegments(m, 0, as, as.representations[0]);
  ASSERT_TRUE(a) << core::ErrorText(a);
  EXPECT_EQ(a->segments.at(0).url, "https://cdn.example/x/p/a/r/s1.m4s");
  a = TrackSegments(m, 0, as, as.representations[1]);
  ASSERT_TRUE(a) << core::ErrorText(a);
  EXPECT_EQ(a->segments.at(0).url, "https://other.example/z/s1.m4s");
}

TEST(DASHAddressing, InheritanceAndLists) {
  const Manifest m = Make(R"(<MPD mediaPresentationDuration="PT4S"><Period>
    <SegmentTemplate media="p-$Number$.m4s" initialization="p-init.mp4" timescale="1000">
      <SegmentTimeline><S t="0" d="2000" r="1"/></SegmentTimeline></SegmentTemplate>
    <AdaptationSet>
      <Representation id="v"><SegmentTemplate media="$RepresentationID$-$Time$.m4s"/></Representation>
    </AdaptationSet></Period><Period>
    <AdaptationSet>
      <SegmentList duration="1"><Initialization sourceURL="init.mp4" range="0-99"/></SegmentList>
      <Representation id="list"><SegmentList>
        <SegmentURL media="one.m4s" mediaRange="100-199"/><SegmentURL mediaRange="200-299"/>
      </SegmentList></Representation>
      <Representation id="bad"><SegmentList><SegmentURL media="x" mediaRange="9-1"/></SegmentList>
      </Representation>
    </AdaptationSet>
    <AdaptationSet><Representation id="file"><SegmentBase indexRange="0-10"/></Representation>
    </AdaptationSet></Period></MPD>)");
  const auto& p = m.mpd.periods[0];
  // The representation's media wins; the period's timescale and timeline stay.
  auto t = TrackSegments(m, 0, p.adaptation_sets[0], p.adaptation_sets[0].representations[0]);
  EXPECT_EQ(Names(t), (std::vector<std::string>{"v-0.m4s", "v-2000.m4s"}));
  ASSERT_TRUE(t && t->init);
  EXPECT_EQ(t->init->url, "https://cdn.example/x/p-init.mp4");
  EXPECT_FALSE(t->whole);
  // The merge made a new record.
  EXPECT_EQ(p.segment_template->media, "p-$Number$.m4s");

  const auto& q = m.mpd.periods[1];
  const auto& lists = q.adaptation_sets[0];
  auto l = TrackSegments(m, 1, lists, lists.representations[0]);
  ASSERT_TRUE(l) << core::ErrorText(l);
  ASSERT_TRUE(l->init);
  EXPECT_EQ(l->init->url, "https://cdn.example/x/init.mp4");
  EXPECT_EQ(l->init->range, (fetch::Range{0, 100}));
  ASSERT_EQ(l->segments.size(), 2u);
  EXPECT_EQ(l->segments[0].range, (fetch::Range{100, 100}));
  EXPECT_EQ(l->segments[1].url, "https://cdn.example/x/manifest.mpd");  // no media: the base
  EXPECT_EQ(Names(TrackSegments(m, 1, lists, lists.representations[1])),
            std::vector<std::string>{"invalid DASH manifest: bad byte range \"9-1\""});

  auto f = TrackSegments(m, 1, q.adaptation_sets[1], q.adaptation_sets[1].representations[0]);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->whole);
  EXPECT_FALSE(f->init);
  EXPECT_EQ(f->segments.at(0).url, "https://cdn.example/x/manifest.mpd");
}

TEST(DASHAddressing, TemplateTimelinesAndDurations) {
  const core::URL base = *core::ParseURL("https://h/d/");
  const Representation rep{.id = "r", .bandwidth = 1};
  auto timeline = [](std::vector<S> s) { return SegmentTimeline{.s = std::move(s)}; };
  struct Row {
    std::string name;
    SegmentTemplate t;
    double period;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"repeat then next",
       {.media = "$Number$@$Time$", .timeline = timeline({{0, 10, 2}, {std::nullopt, 5, 0}})},
       0,
       {"1@0", "2@10", "3@20", "4@30"}},
      {"open repeat up to the next t",
       {.media = "$Time$", .timeline = timeline({{100, 10, -1}, {150, 10, 0}})},
       0,
       {"100", "110", "120", "130", "140", "150"}},
      {"open repeat up to a limit before t",
       {.media = "$Time$", .timeline = timeline({{100, 10, -1}, {90, 10, 0}})},
       0,
       {"90"}},
      {"zero duration", {.media = "$Time$", .timeline = timeline({{0, 0, 0}})}, 10,
       {"invalid DASH manifest: SegmentTimeline entry without duration"}},
      {"open repeat, unknown end", {.media = "$Time$", .timeline = timeline({{0, 1, -1}})}, 0,
       {"invalid DASH manifest: open-ended SegmentTimeline repeat without a known period "
        "duration"}},
      {"bad timescale", {.media = "x", .timescale = 0}, 10,
       {"invalid DASH manifest: bad timescale"}},
      {"duration exact", {.media = "$Number$", .start_number = 0, .duration = 6}, 60,
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"duration unknown period", {.media = "$Number$", .duration = 6}, 0,
       {"cannot determine the number of DASH segments (unknown period duration)"}},
      {"fixed file", {.media = "whole.mp4"}, 0, {"whole.mp4"}},
      {"numbered without duration", {.media = "$Number$.m4s"}, 10,
       {"invalid DASH manifest: SegmentTemplate without duration nor SegmentTimeline"}},
      {"time past 64 bits",
       {.media = "$Time$", .timeline = timeline({{std::numeric_limits<int64_t>::max() - 1, 1, 2}})},
       0,
       {"invalid DASH manifest: segment times beyond 64 bits"}},
      {"period end past 64 bits",
       {.media = "$Time$", .timescale = std::numeric_limits<int64_t>::max(),
        .timeline = timeline({{0, 1, 0}})},
       1e6,
       {"invalid DASH manifest: segment times beyond 64 bits"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Names(TemplateSegments(base, row.t, rep, row.period)), row.want);
  }
  // 60.1 s of 6 s segments: 11.
  EXPECT_EQ(TemplateSegments(base, {.media = "$Number$", .duration = 6}, rep, 60.1)->segments.size(),
            11u);
  // r = -1 on the last entry runs to the period end: 60 s at timescale 1000 in 2 s steps.
  auto last = TemplateSegments(
      base, {.media = "$Time$", .timescale = 1000, .timeline = timeline({{0, 2000, -1}})}, rep, 60);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->segments.size(), 30u);
  EXPECT_EQ(last->segments.back().url, "https://h/d/58000");
}

TEST(DASHAddressing, AMillionSegmentsAndNotOneMore) {
  const core::URL base = *core::ParseURL("https://h/d/");
  const Representation rep{.id = "r"};
  for (int64_t n : {int64_t{1'000'000}, int64_t{1'000'001}}) {
    SCOPED_TRACE(n);
    auto by_duration = TemplateSegments(base, {.media = "s$Number$", .duration = 1}, rep,
                                        static_cast<double>(n));
    auto by_timeline = TemplateSegments(
        base, {.media = "s$Number$", .timeline = SegmentTimeline{.s = {{0, 1, n - 1}}}}, rep, 0);
    for (const auto* r : {&by_duration, &by_timeline}) {
      if (n == 1'000'000) {
        ASSERT_TRUE(*r) << core::ErrorText(*r);
        EXPECT_EQ((*r)->segments.size(), 1'000'000u);
        EXPECT_EQ((*r)->segments.back().url, "https://h/d/s1000000");
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(MessageOf(r->error()), "too many DASH segments");
      }
    }
  }
}

TEST(DASHAddressing, SingleFilesInPieces) {
  auto s = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(s) << core::ErrorText(s);
  auto& srv = **s;
  ASSERT_TRUE(srv.SetRoute({{"path", "/big"}, {"generate", {{"seed", 1}, {"size", 20 << 20}}}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/eight"}, {"generate", {{"seed", 2}, {"size", 8 << 20}}}}));
  ASSERT_TRUE(srv.SetRoute(
      {{"path", "/plain"}, {"generate", {{"seed", 3}, {"size", 20 << 20}}}, {"ranges", false}}));
  fetch::testing::LoopbackFetch lb;
  auto client = lb.Make(lb.Base());
  const auto bg = core::Context::Background();
  auto big = Chunk(bg, *client, srv.Url("/big"));
  ASSERT_TRUE(big) << core::ErrorText(big);
  ASSERT_EQ(big->size(), 3u);
  EXPECT_EQ((*big)[0].range, (fetch::Range{0, 8 << 20}));
  EXPECT_EQ((*big)[1].range, (fetch::Range{8 << 20, 8 << 20}));
  EXPECT_EQ((*big)[2].range, (fetch::Range{16 << 20, 4 << 20}));
  // One piece, held to the announced size so that a short answer is not taken whole.
  for (const char* path : {"/eight", "/plain"}) {
    SCOPED_TRACE(path);
    auto one = Chunk(bg, *client, srv.Url(path));
    ASSERT_TRUE(one) << core::ErrorText(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].url, srv.Url(path));
    EXPECT_EQ((*one)[0].range->offset, 0);
  }
  EXPECT_EQ(native::Pieces("u", -1, true).at(0).range, std::nullopt);
}

}  // namespace
}  // namespace dovrik::media::dash
