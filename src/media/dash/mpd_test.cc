#include "media/dash/mpd.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/sized_input.h"

namespace dovrik::media::dash {
namespace {

std::string Message(const core::Error& e) {
  auto te = core::As<core::TaskError>(e);
  EXPECT_TRUE(te);
  if (!te) return {};
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->op, "probe");
  return te->message;
}

TEST(DASHParse, DecodesTheModelInAnyNamespace) {
  auto mpd = Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<m:MPD xmlns:m="urn:mpeg:dash:schema:mpd:2011" xmlns:x="urn:other" type="static"
       mediaPresentationDuration="PT10S">
  <m:ProgramInformation><m:Title>Talk &amp; co</m:Title></m:ProgramInformation>
  <m:BaseURL> http://cdn/ </m:BaseURL>
  <m:Period id="p0" start="PT0S">
    <m:AdaptationSet id="1" contentType="video" lang="en" width=" 640 " height="" x:label="L">
      <m:Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"/>
      <m:ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>
      <m:SegmentTemplate media="$Number$.m4s" startNumber="0" timescale="90000">
        <m:SegmentTimeline><m:S t="5" d="10" r="-1"/><m:S d="+7"/></m:SegmentTimeline>
      </m:SegmentTemplate>
      <m:Representation id="v1" bandwidth="9223372036854775807" codecs="avc1" mimeType="video/mp4">
        <m:SegmentList><m:Initialization sourceURL="i.mp4" range="0-99"/>
          <m:SegmentURL media="a.m4s" mediaRange="100-199"/></m:SegmentList>
        <m:SegmentBase indexRange="10-20"><m:Initialization range="0-9"/></m:SegmentBase>
        <m:Unknown><m:BaseURL>ignored</m:BaseURL></m:Unknown>
      </m:Representation>
    </m:AdaptationSet>
  </m:Period>
</m:MPD>)");
  ASSERT_TRUE(mpd) << core::ErrorText(mpd);
  EXPECT_FALSE(mpd->Dynamic());
  EXPECT_EQ(mpd->titles, std::vector<std::string>{"Talk & co"});
  EXPECT_EQ(mpd->base_urls, std::vector<std::string>{" http://cdn/ "});
  ASSERT_EQ(mpd->periods.size(), 1u);
  const auto& as = mpd->periods[0].adaptation_sets.at(0);
  EXPECT_EQ(as.width, 640);
  EXPECT_EQ(as.height, 0);  // empty: zero
  EXPECT_EQ(as.label, "L");  // an attribute is matched by its local name
  EXPECT_EQ(as.roles.at(0).value, "main");
  EXPECT_EQ(as.content_protection.at(0).value, "cenc");
  const auto& st = *as.segment_template;
  EXPECT_EQ(st.start_number, 0);
  EXPECT_EQ(st.timescale, 90000);
  EXPECT_FALSE(st.duration);
  ASSERT_EQ(st.timeline->s.size(), 2u);
  EXPECT_EQ(st.timeline->s[0].t, 5);
  EXPECT_EQ(st.timeline->s[0].r, -1);
  EXPECT_FALSE(st.timeline->s[1].t);
  EXPECT_EQ(st.timeline->s[1].d, 7);
  const auto& r = as.representations.at(0);
  EXPECT_EQ(r.bandwidth, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.segment_list->initialization->range, "0-99");
  EXPECT_EQ(r.segment_list->segment_urls.at(0).media_range, "100-199");
  EXPECT_EQ(r.segment_base->index_range, "10-20");
  EXPECT_TRUE(r.base_urls.empty());
}

TEST(DASHParse, RefusesWhatIsNotAStrictManifest) {
  struct Row {
    std::string name, text, message;
  };
  const std::string prefix = "invalid DASH manifest: ";
  const Row rows[] = {
      {"no period", "<MPD/>", prefix + "no Period"},
      {"other root", "<Manifest><Period/></Manifest>",
       prefix + "expected element type <MPD> but have <Manifest>"},
      {"doctype", "<!DOCTYPE MPD><MPD><Period/></MPD>",
       prefix + "a document type declaration is not allowed"},
      {"entity", "<MPD><Period id=\"&nbsp;\"/></MPD>", "undefined entity"},
      {"latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><MPD><Period/></MPD>",
       prefix + "unsupported XML encoding \"ISO-8859-1\""},
      {"bad integer", "<MPD><Period><AdaptationSet width=\"12px\"/></Period></MPD>",
       prefix + "attribute width: bad integer \"12px\""},
      {"integer past 64 bits",
       "<MPD><Period><AdaptationSet><Representation bandwidth=\"9223372036854775808\"/>"
       "</AdaptationSet></Period></MPD>",
       prefix + "attribute bandwidth: bad integer \"9223372036854775808\""},
      {"unclosed", "<MPD><Period>", "no element found"},
      {"empty", "", "no element found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto mpd = Parse(row.text);
    ASSERT_FALSE(mpd);
    const std::string msg = Message(mpd.error());
    EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    EXPECT_NE(msg.find(row.message), std::string::npos) << msg;
  }
}

// Deep and wide manifests: elements nested 200,000 deep (read or not) and 200,000 timeline
// entries or representations are answered in one pass with what they hold.
TEST(DASHParse, DeepAndWideManifests) {
  using testsupport::Repeated;
  const std::string period = "<Period><AdaptationSet><Representation id=\"r\"/></AdaptationSet></Period>";
  struct Case {
    const char* name;
    std::string text;
    size_t periods, representations, timeline;
  } cases[] = {
      {"200,000 nested unknown elements",
       "<MPD>" + Repeated("<x>", 200'000) + Repeated("</x>", 200'000) + period + "</MPD>", 1, 1, 0},
      {"200,000 nested periods",
       "<MPD>" + Repeated("<Period>", 200'000) + Repeated("</Period>", 200'000) + "</MPD>", 1, 0,
       0},
      {"200,000 representations",
       "<MPD><Period><AdaptationSet>" + Repeated("<Representation/>", 200'000) +
           "</AdaptationSet></Period></MPD>",
       1, 200'000, 0},
      {"200,000 timeline entries",
       "<MPD><Period><AdaptationSet><SegmentTemplate><SegmentTimeline>" +
           Repeated("<S d=\"1\"/>", 200'000) +
           "</SegmentTimeline></SegmentTemplate></AdaptationSet></Period></MPD>",
       1, 0, 200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mpd = Parse(c.text);
    ASSERT_TRUE(mpd) << mpd.error().Message();
    ASSERT_EQ(mpd->periods.size(), c.periods);
    size_t reps = 0, timeline = 0;
    for (const auto& set : mpd->periods[0].adaptation_sets) {
      reps += set.representations.size();
      if (set.segment_template && set.segment_template->timeline) {
        timeline += set.segment_template->timeline->s.size();
      }
    }
    EXPECT_EQ(reps, c.representations);
    EXPECT_EQ(timeline, c.timeline);
  }
  // Unclosed nesting is refused by the XML reader, whatever its depth.
  auto unclosed = Parse("<MPD>" + Repeated("<x>", 200'000));
  ASSERT_FALSE(unclosed);
  EXPECT_NE(Message(unclosed.error()).find("no element found"), std::string::npos);
}

TEST(DASHParse, Durations) {
  struct Row {
    std::string text;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"PT1H2M3.5S", 3723.5}, {"P1Y", 31'536'000}, {"P1M", 2'592'000}, {"PT1M", 60},
      {" P1W ", 604'800},     {"P1DT1S", 86'401},  {"P1DT", 86'400},   {"PT.5S", 0.5},
      {"PT0S", 0},            {"", std::nullopt},  {"P", std::nullopt}, {"PT", std::nullopt},
      {"PT-5S", std::nullopt}, {"-PT5S", std::nullopt}, {"PT1.2.3S", std::nullopt},
      {"P1H", std::nullopt},  {"PT1D", std::nullopt}, {"P1D1Y", std::nullopt},
      {"PT5", std::nullopt},  {"PT1S1S", std::nullopt}, {"PTT1S", std::nullopt},
      {"PT1e3S", std::nullopt}, {"PT" + std::string(400, '9') + "S", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = ParseDuration(row.text);
    ASSERT_EQ(d.has_value(), row.want.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(*d, *row.want);
    }
  }
}

TEST(DASHParse, PeriodBoundsAndPresentationLength) {
  auto mpd = Parse(
      "<MPD mediaPresentationDuration=\"PT90S\"><Period start=\"PT0S\"/><Period start=\"PT30S\"/>"
      "</MPD>");
  ASSERT_TRUE(mpd);
  EXPECT_EQ(mpd->PeriodBounds(0), std::make_pair(0.0, 30.0));
  EXPECT_EQ(mpd->PeriodBounds(1), std::make_pair(30.0, 60.0));
  EXPECT_DOUBLE_EQ(mpd->Duration(), 90);

  // A last period starting at or after the presentation's end: unknown (0).
  mpd = Parse(
      "<MPD type=\"DYNAMIC\" mediaPresentationDuration=\"PT30S\"><Period duration=\"PT0S\"/>"
      "<Period start=\"PT10S\" duration=\"PT20S\"/><Period start=\"PT30S\"/></MPD>");
  ASSERT_TRUE(mpd);
  EXPECT_TRUE(mpd->Dynamic());
  EXPECT_EQ(mpd->PeriodBounds(0), std::make_pair(0.0, 0.0));  // its own duration, even 0
  EXPECT_EQ(mpd->PeriodBounds(2), std::make_pair(30.0, 0.0));

  // Without a presentation duration, the sum of the known period durations.
  mpd = Parse("<MPD><Period duration=\"PT4S\"/><Period start=\"PT4S\" duration=\"PT6S\"/>"
              "<Period start=\"x\"/></MPD>");
  ASSERT_TRUE(mpd);
  EXPECT_DOUBLE_EQ(mpd->Duration(), 10);
}

}  // namespace
}  // namespace dovrik::media::dash
