/*
 * Checks the playlist reader by building playlist text in memory, passing it to Parse with a base
 * URL and comparing the record or error that comes back. Media wraps that call for tests that only
 * want a media playlist; tests of errors, master playlists and mixed inputs call Parse themselves
 * to see the whole result. The last test goes below Parse and calls ParseAttrs, ParseIV and
 * Key::Protected directly. Tests share nothing but the constant base URL, so they can run in any
 * order.
 */
#include "media/hls/playlist.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/sized_input.h"

namespace dovrik::media::hls {
namespace {

const std::optional<core::URL> kBase = *core::ParseURL("https://cdn.example/a/b/index.m3u8?t=1");

// EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with a
// result. A failed parse or a master playlist gives an empty record, so callers assert the segment
// count before they index.
MediaPlaylist Media(std::string_view text) {
  auto p = Parse(text, kBase);
  EXPECT_TRUE(p) << core::ErrorText(p);
  if (!p || !p->media) return {};
  return *p->media;
}

TEST(HLSParse, FailuresCarryTheirDetail) {
  struct Row {
    std::string name, text, message;
  };
  // The message is the detail alone, without the common prefix. Some rows sit right at a limit: in
  // the 64-bit row offset and length each fit an int64_t but their sum does not, and 34 hex digits
  // make 17 bytes, one more than an IV holds. The header has to come first, so #EXTM3U on the
  // second line counts as missing.
  const Row rows[] = {
      {"no header", "# comment\n#EXTM3U\n", "missing #EXTM3U header"},
      {"empty", "\n\n", "missing #EXTM3U header"},
      {"variant without URI", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
       "master playlist without variants"},
      {"segment without EXTINF", "#EXTM3U\nseg.ts\n", "segment without EXTINF"},
      {"negative duration", "#EXTM3U\n#EXTINF:-1,\nseg.ts\n", "bad EXTINF duration"},
      {"nan duration", "#EXTM3U\n#EXTINF:nan,\nseg.ts\n", "bad EXTINF duration"},
      {"inf duration", "#EXTM3U\n#EXTINF:inf,\nseg.ts\n", "bad EXTINF duration"},
      {"hex duration", "#EXTM3U\n#EXTINF:0x10,\nseg.ts\n", "bad EXTINF duration"},
      {"exponent duration", "#EXTM3U\n#EXTINF:1e9999,\nseg.ts\n", "bad EXTINF duration"},
      {"bad byte range", "#EXTM3U\n#EXT-X-BYTERANGE:10@x\n", "bad EXT-X-BYTERANGE"},
      {"range past 64 bits",
       "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:9223372036854775807@9223372036854775807\na.ts\n",
       "bad EXT-X-BYTERANGE"},
      {"bad sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-3\n", "bad EXT-X-MEDIA-SEQUENCE"},
      {"map without URI", "#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"1@0\"\n", "EXT-X-MAP without URI"},
      {"bad map range", "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"a\"\n",
       "bad EXT-X-MAP BYTERANGE"},
      {"IV too long",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x" + std::string(34, '1') + "\n",
       "bad IV"},
      {"IV not hex", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xzz\n", "bad IV"},
      {"bad URI", "#EXTM3U\n#EXTINF:1,\nhttp://bad host/%zz\n", "bad URI \"http://bad host/%zz\""},
      {"over-long line", "#EXTM3U\n#" + std::string((1 << 20) + 1, 'a') + "\n",
       "line longer than 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Parse(row.text, kBase);
    // ASSERT leaves the whole test at the first row that parses, since there would be no error to
    // read below.
    ASSERT_FALSE(p);
    auto te = core::As<core::TaskError>(p.error());
    ASSERT_TRUE(te);
    // Kind, operation and retryable are the same for every row; only the message tells the
    // failures apart.
    EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
    EXPECT_EQ(te->op, "probe");
    EXPECT_FALSE(te->retryable);
    EXPECT_EQ(te->message, "invalid HLS playlist: " + row.message);
  }
}

// Long and wide playlists: 200,000 segments, keys or variants, and a tag of 50,000 attributes,
// are read in one pass with what they hold; a line past the line limit is refused.
TEST(HLSParse, LongAndWidePlaylists) {
  using testsupport::Repeated;
  // Every quoted value contains a comma, so splitting at each comma would break the list. The text
  // comes to about 828,000 bytes on one line, under the limit of 1,048,576; at 65,000 attributes
  // the line would be refused instead.
  std::string attrs;
  for (int i = 0; i < 50'000; ++i) attrs += fmt::format("A{}=\"v,{}\",", i, i);
  // Counts that do not belong to the row's kind of playlist are 0 and are not compared.
  struct Case {
    const char* name;
    std::string text;
    size_t segments, keys, variants;
  } cases[] = {
      {"200,000 segments", "#EXTM3U\n" + Repeated("#EXTINF:1,\ns.ts\n", 200'000), 200'000, 0, 0},
      {"200,000 keys",
       "#EXTM3U\n" + Repeated("#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n", 200'000) +
           "#EXTINF:1,\ns.ts\n",
       1, 200'000, 0},
      {"200,000 variants", "#EXTM3U\n" + Repeated("#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", 200'000),
       0, 0, 200'000},
      {"a tag of 50,000 attributes",
       "#EXTM3U\n#EXT-X-STREAM-INF:" + attrs + "BANDWIDTH=1\nv.m3u8\n", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.text, kBase);
    ASSERT_TRUE(p) << core::ErrorText(p);
    // The record itself decides which counts are checked: segments and keys for a media playlist,
    // variants for a master.
    if (p->media) {
      EXPECT_EQ(p->media->segments.size(), c.segments);
      EXPECT_EQ(p->media->keys.size(), c.keys);
    } else {
      ASSERT_TRUE(p->master);
      EXPECT_EQ(p->master->variants.size(), c.variants);
    }
  }
  // 2 << 20 is 2,097,152 characters, twice the limit, placed in the title of an otherwise valid
  // EXTINF.
  auto long_line = Parse("#EXTM3U\n#EXTINF:1," + std::string(2 << 20, 'x') + "\ns.ts\n", kBase);
  ASSERT_FALSE(long_line);
  EXPECT_NE(core::ErrorText(long_line).find("line longer than"), std::string::npos);
}

TEST(HLSParse, MasterPlaylist) {
  // Tolerated oddities in one text: a byte order mark, words after the header, CRLF line ends,
  // lower-case names and values, and a blank line between a stream tag and its URI.
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U extra\r\n"
      "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"aud\",LANGUAGE=\"fr\",NAME=\"Français\",DEFAULT=yes,"
      "URI=\"fr/index.m3u8\",CHANNELS=\"2\"\r\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\"\r\n"
      "#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
      "x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,codecs=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720,"
      "FRAME-RATE=29.970,AUDIO=\"aud\",SUBTITLES=\"subs\"\r\n"
      "\r\n"
      "720/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=x,RESOLUTION=640X360,BANDWIDTH=640000\r\n"
      "/abs/360.m3u8\r\n"
      "stray.m3u8\r\n";
  auto p = Parse(text, kBase);
  ASSERT_TRUE(p) << core::ErrorText(p);
  ASSERT_TRUE(p->master);
  const auto& m = *p->master;
  // Three stream tags and three URI lines give two variants: the BANDWIDTH=1 tag is followed by
  // another tag instead of a URI, and stray.m3u8 has no tag before it.
  ASSERT_EQ(m.variants.size(), 2u);
  EXPECT_EQ(m.variants[0].uri, "https://cdn.example/a/b/720/index.m3u8");
  EXPECT_EQ(m.variants[0].codecs, "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(m.variants[0].bandwidth, 1280000);
  EXPECT_EQ(m.variants[0].width, 1280);
  EXPECT_EQ(m.variants[0].height, 720);
  EXPECT_DOUBLE_EQ(m.variants[0].frame_rate, 29.97);
  EXPECT_EQ(m.variants[0].audio, "aud");
  // The index counts the variants kept, so the dropped tag leaves no hole.
  EXPECT_EQ(m.variants[1].index, 1);
  EXPECT_EQ(m.variants[1].uri, "https://cdn.example/abs/360.m3u8");
  EXPECT_EQ(m.variants[1].bandwidth, 640000);  // the later attribute wins
  EXPECT_EQ(m.variants[1].width, 0);           // "X" is not the separator
  ASSERT_EQ(m.renditions.size(), 2u);
  EXPECT_EQ(m.renditions[0].type, "AUDIO");
  EXPECT_EQ(m.renditions[0].uri, "https://cdn.example/a/b/fr/index.m3u8");
  EXPECT_TRUE(m.renditions[0].is_default);
  EXPECT_EQ(m.renditions[0].name, "Français");
  // An absent URI stays empty; resolving it as an empty reference would yield the playlist's own
  // address.
  EXPECT_EQ(m.renditions[1].uri, "");
  EXPECT_EQ(m.renditions[1].index, 1);
  ASSERT_EQ(m.session_keys.size(), 1u);
  EXPECT_TRUE(m.session_keys[0].Protected());
}

TEST(HLSParse, MediaSegmentsRangesKeysAndMaps) {
  const MediaPlaylist m = Media(
      "#EXTM3U\n"
      "#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-PLAYLIST-TYPE:vod\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:5.005,title, with comma\n#EXT-X-BYTERANGE:1000\nmain.mp4\n"
      "#EXTINF:5\n#EXT-X-BYTERANGE:1000\nmain.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key1\",IV=0x1\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nmain.mp4\n"
      "#EXTINF:4,\n#EXT-X-BYTERANGE:500@9000\nmain.mp4\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXT-X-GAP\n#EXTINF:4,\n#EXT-X-BYTERANGE:10\nmain.mp4\n"
      "#EXT-X-DISCONTINUITY extra\n#EXTINF:3,\nlast.ts?x=1\n"
      "#EXT-X-ENDLIST\n#EXTINF:2,\n");
  EXPECT_EQ(m.version, 7);
  EXPECT_DOUBLE_EQ(m.target_duration, 6);
  EXPECT_EQ(m.media_sequence, 100);
  EXPECT_EQ(m.playlist_type, "VOD");
  EXPECT_TRUE(m.end_list);
  // The EXTINF after the end tag has no URI line, so it adds no seventh segment.
  ASSERT_EQ(m.segments.size(), 6u);
  const auto& s = m.segments;
  EXPECT_EQ(s[0].uri, "https://cdn.example/a/b/main.mp4");
  EXPECT_DOUBLE_EQ(s[0].duration, 5.005);
  EXPECT_EQ(s[0].sequence, 100);
  // 100 + 5: neither the discontinuity nor the gap disturbs the numbering.
  EXPECT_EQ(s[5].sequence, 105);
  // Offsets continue per URI; an explicit one restarts the count.
  EXPECT_EQ(s[0].range, (fetch::Range{0, 1000}));
  // The tag is written length@offset, while Range holds offset first. Without an offset the range
  // starts where the previous one of the same URI ended: 0 + 1000 here, and 9000 + 500 = 9500 for
  // s[4].
  EXPECT_EQ(s[1].range, (fetch::Range{1000, 1000}));
  EXPECT_EQ(s[2].range, (fetch::Range{2000, 1000}));
  EXPECT_EQ(s[3].range, (fetch::Range{9000, 500}));
  EXPECT_EQ(s[4].range, (fetch::Range{9500, 10}));
  EXPECT_FALSE(s[5].range);
  ASSERT_TRUE(s[0].map);
  EXPECT_EQ(s[0].map->range, (fetch::Range{0, 720}));
  // A key tag applies only to the segments after it.
  EXPECT_FALSE(s[0].key);
  // The identity key and the DRM key are in force together.
  ASSERT_TRUE(s[2].key);
  EXPECT_EQ(s[2].key->uri, "https://cdn.example/a/b/key1");
  // The zero bytes are built by count because a C string literal would end at the first of them.
  EXPECT_EQ(*s[2].key->iv, std::string(15, '\0') + "\x01");
  EXPECT_TRUE(s[2].is_protected);
  EXPECT_TRUE(s[2].discontinuity);
  EXPECT_TRUE(s[3].key);
  // METHOD=NONE after a segment switches encryption off.
  EXPECT_FALSE(s[4].key);
  EXPECT_FALSE(s[4].is_protected);
  EXPECT_TRUE(s[4].gap);
  EXPECT_FALSE(s[5].discontinuity);  // not the exact tag
  EXPECT_EQ(m.keys.size(), 3u);
}

TEST(HLSParse, SegmentURIsResolveAsTheURLParserDoes) {
  const char* bases[] = {"https://cdn.example/a/b/index.m3u8?t=1",
                         "https://cdn.example/a/../c/./d/index.m3u8#f",
                         "https://cdn.example",
                         "https://cdn.example//x//list.m3u8",
                         "https://user@cdn.example:8443/a%20b/list.m3u8",
                         "file:///srv/media/list.m3u8"};
  // Includes near misses such as "a..b/c.ts", whose dots are no parent step, and "x:y/seg.ts",
  // where x reads as a scheme.
  const char* refs[] = {"seg.ts",           "media/seg-1_a~.ts", "seg.ts?tok=a/b&x=%41",
                        "seg.ts?",          "s//y.ts",           "a..b/c.ts",
                        "./seg.ts",         "../seg.ts",         "a/./b.ts",
                        "/abs/seg.ts",      "//other.example/s", "seg%20x.ts",
                        "x:y/seg.ts",       "seg.ts#frag",       "https://o.example/s.ts",
                        "?only=query",      "caf\xc3\xa9.ts",      "seg.ts?a=b?c"};
  for (const char* b : bases) {
    const auto base = core::ParseURL(b);
    ASSERT_TRUE(base) << b;
    std::string text = "#EXTM3U\n";
    for (const char* r : refs) text += std::string("#EXTINF:1,\n") + r + "\n";
    auto p = Parse(text, *base);
    ASSERT_TRUE(p) << core::ErrorText(p);
    ASSERT_EQ(p->media->segments.size(), std::size(refs));
    for (size_t i = 0; i < std::size(refs); ++i) {
      SCOPED_TRACE(std::string(b) + " + " + refs[i]);
      // The expected value comes from the URL library, not from literals, so any shortcut in
      // joining URIs must agree with it for all 108 pairs.
      EXPECT_EQ(p->media->segments[i].uri,
                base->ResolveReference(*core::ParseURL(refs[i])).String());
    }
  }
}

TEST(HLSParse, InterleavedFilesContinueTheirOwnRanges) {
  const MediaPlaylist m = Media(
      "#EXTM3U\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:100@50\na.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:10\nb.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:7\na.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:5\nb.mp4\n"
      "#EXTINF:1,\nb.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:1\n./b.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:2\nc.mp4\n");
  ASSERT_EQ(m.segments.size(), 7u);
  // a.mp4 goes on at 50 + 100 = 150 although b.mp4 came between. The b.mp4 without a range leaves
  // its count at 15, and "./b.mp4" continues there because the resolved URI is what counts. The
  // empty fifth entry only holds the place.
  const fetch::Range want[] = {{50, 100}, {0, 10}, {150, 7}, {10, 5}, {}, {15, 1}, {0, 2}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_FALSE(m.segments[i].range);
    } else {
      EXPECT_EQ(m.segments[i].range, want[i]);
    }
  }
}

TEST(HLSParse, AVariantOrAnOverLongLineOutranksAnEarlierFailure) {
  const std::string long_line = "#" + std::string((1 << 20) + 1, 'a') + "\n";
  struct Row {
    std::string name, text, message;  // message empty: a master playlist
  };
  // A stream tag makes the text a master playlist, so an earlier bad EXTINF no longer matters; a
  // reader that returned at that EXTINF would fail the first row. An over-long line wins over any
  // other failure here, even a missing header.
  const Row rows[] = {
      {"bad EXTINF before a variant",
       "#EXTM3U\n#EXTINF:x,\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", ""},
      {"bad EXTINF before a long line", "#EXTM3U\n#EXTINF:x,\n" + long_line,
       "line longer than 1048576 bytes"},
      {"no header before a long line", "x\n" + long_line, "line longer than 1048576 bytes"},
      {"bad variant URI before a long line",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://bad host/%zz\n" + long_line,
       "line longer than 1048576 bytes"},
      {"long line after a variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n" + long_line,
       "line longer than 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Parse(row.text, kBase);
    if (row.message.empty()) {
      ASSERT_TRUE(p) << core::ErrorText(p);
      ASSERT_TRUE(p->master);
      EXPECT_EQ(p->master->variants.at(0).uri, "https://cdn.example/a/b/v.m3u8");
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(core::As<core::TaskError>(p.error())->message,
              "invalid HLS playlist: " + row.message);
  }
}

TEST(HLSParse, AttributesIVsAndProtection) {
  // Lookups with [] insert an empty string for a missing name, so a lost attribute shows up as a
  // failed comparison.
  auto a = ParseAttrs(" codecs=\"a,b\" , x = 1 ,Y=\"unterminated, rest");
  EXPECT_EQ(a["CODECS"], "a,b");
  EXPECT_EQ(a["X"], "1");
  EXPECT_EQ(a["Y"], "unterminated, rest");
  // An empty name ends the reading, so the well-formed A=1 after it is not returned either.
  EXPECT_TRUE(ParseAttrs("=x,A=1").empty());

  EXPECT_EQ(*ParseIV("0X0102"), std::string(14, '\0') + "\x01\x02");
  // An odd count is read as if a zero came first: abc becomes 0a bc.
  EXPECT_EQ(*ParseIV("abc"), std::string(14, '\0') + "\x0a\xbc");
  // 32 digits fill the 16 bytes exactly, the longest IV accepted.
  EXPECT_EQ(ParseIV(std::string(32, 'f'))->size(), 16u);
  EXPECT_FALSE(ParseIV("0x"));

  struct Row {
    Key key;
    bool is_protected;
  };
  // Keys are built by hand here, so they can hold spellings like "aes-128"; method, key format and
  // the skd: prefix are all matched without regard to case. The third and fourth rows show that
  // the URI or the key format alone is enough to make an AES-128 key DRM.
  const Row rows[] = {
      {{.method = "AES-128", .uri = "https://k", .key_format = "IDENTITY"}, false},
      {{.method = "aes-128", .uri = "https://k", .key_format = "identity"}, false},
      {{.method = "AES-128", .uri = "SKD://k"}, true},
      {{.method = "AES-128", .key_format = "com.widevine"}, true},
      {{.method = "SAMPLE-AES"}, true},
      {{.method = "SAMPLE-AES-CTR"}, true},
      {{.method = "NONE"}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key.method + " " + row.key.uri + " " + row.key.key_format);
    EXPECT_EQ(row.key.Protected(), row.is_protected);
  }
}

}  // namespace
}  // namespace dovrik::media::hls
