/*
 * Checks the fitting loop through EncodeFitting and the order of media steps through ShrinkMedia
 * alone. The big inputs are sized to pass the limit, and the tests then read the shrunk value back
 * from the reply to see what was given up first.
 */
#include "nativehost/fitting.h"

#include <gtest/gtest.h>

#include "nativehost/framing.h"

namespace dovrik::nativehost {
namespace {

const core::Json kHead = {{"id", "r1"}, {"ok", true}};

TEST(EncodeFitting, TorrentFilesAreHalvedAndTruncatedIsWarnedOnce) {
  core::ProbeResult p;
  p.url = "magnet:?xt=urn:btih:abc";
  p.warnings = {"slow"};
  p.torrent.emplace();
  // The paths alone come to about 2 MB, so one halving is not enough; the repeated steps are what
  // put the single "truncated" warning to the test.
  p.torrent->files.resize(100000);
  for (size_t i = 0; i < p.torrent->files.size(); ++i) {
    p.torrent->files[i].path = "folder/file-" + std::to_string(i) + ".bin";
  }
  ReplyValue v{.fit = std::make_unique<ProbeResultFit>(std::move(p))};
  auto text = EncodeFitting(kHead, v);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_LE(static_cast<int64_t>(text->size()), kMaxOutgoing);
  // The reply still owns the result, and the cast back to its concrete type shows the state the
  // last step left.
  const auto& fitted = static_cast<ProbeResultFit&>(*v.fit).Probe();
  EXPECT_EQ(fitted->warnings, (std::vector<std::string>{"slow", "truncated"}));
  ASSERT_FALSE(fitted->torrent->files.empty());
  EXPECT_EQ(fitted->torrent->files.front().path, "folder/file-0.bin");
  EXPECT_LT(fitted->torrent->files.size(), 100000u);
}

TEST(EncodeFitting, SubtitleURLsGoBeforeTracksAndFormats) {
  core::MediaInfo m;
  m.formats.resize(3);
  m.subtitles.resize(4);
  // Four URLs of about 300,000 bytes total 1.2 MB. One step clears all of them, so the reply fits
  // before any track or format has to go.
  for (auto& s : m.subtitles) s.url = "https://subs.example/" + std::string(300000, 's');
  ReplyValue v{.fit = std::make_unique<MediaResult>(std::move(m))};
  ASSERT_TRUE(EncodeFitting(kHead, v));
  const auto& fitted = static_cast<MediaResult&>(*v.fit).Media();
  EXPECT_EQ(fitted->subtitles.size(), 4u);
  for (const auto& s : fitted->subtitles) EXPECT_EQ(s.url, "");
  EXPECT_EQ(fitted->formats.size(), 3u);
}

TEST(ShrinkMedia, OrderOfSteps) {
  // There are no subtitles here, so both subtitle steps are passed over and formats follow the
  // playlist directly.
  std::optional<core::MediaInfo> m{core::MediaInfo{}};
  m->attempts.resize(5);
  m->attempts.front().url = "first";
  m->attempts.back().url = "last";
  m->playlist.emplace();
  m->playlist->entries.resize(3);
  m->formats.resize(5);
  // Marks the last format, which must survive because formats are erased from the front.
  m->formats[4].id = "best";

  ASSERT_TRUE(ShrinkMedia(m));  // attempts: first and last
  ASSERT_EQ(m->attempts.size(), 2u);
  EXPECT_EQ(m->attempts[1].url, "last");
  ASSERT_TRUE(ShrinkMedia(m));  // playlist halved to 1
  EXPECT_EQ(m->playlist->entries.size(), 1u);
  ASSERT_TRUE(ShrinkMedia(m));  // formats: the later ones stay
  EXPECT_EQ(m->formats.size(), 3u);
  // These two steps take formats from 3 to 2 and from 2 to 1.
  ASSERT_TRUE(ShrinkMedia(m));
  ASSERT_TRUE(ShrinkMedia(m));
  EXPECT_EQ(m->formats.size(), 1u);
  EXPECT_EQ(m->formats[0].id, "best");
  ASSERT_TRUE(ShrinkMedia(m));  // the last playlist entry
  EXPECT_TRUE(m->playlist->entries.empty());
  EXPECT_FALSE(ShrinkMedia(m));
  std::optional<core::MediaInfo> none;
  EXPECT_FALSE(ShrinkMedia(none));
}

TEST(EncodeFitting, LimitIsExactAndPlainValuesDoNotShrink) {
  // {"id":"r1","ok":true,"result":"<pad>"} is 33 bytes around the text.
  ReplyValue exact{.json = std::string(kMaxOutgoing - 33, 'x')};
  auto text = EncodeFitting(kHead, exact);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(static_cast<int64_t>(text->size()), kMaxOutgoing);

  // One byte more than the exact case: 33 bytes of wrapping plus the text make 1,048,576, just
  // past the limit, and a plain string has no step to take.
  ReplyValue over{.json = std::string(kMaxOutgoing - 32, 'x')};
  auto r = EncodeFitting(kHead, over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrMessageTooLarge));
  EXPECT_EQ(r.error().Message(), "native message too large: 1048576 bytes");

  ReplyValue empty;
  EXPECT_EQ(EncodeFitting(kHead, empty).value(), R"({"id":"r1","ok":true,"result":{}})");
}

}  // namespace
}  // namespace dovrik::nativehost
