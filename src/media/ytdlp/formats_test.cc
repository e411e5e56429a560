/*
 * Checks the exact strings and error texts that the yt-dlp option builders produce. Each test
 * walks a table of rows, with SCOPED_TRACE naming the row that failed, and Err reduces a result to
 * its error text so that success and refusal can be compared alike. The expected strings spell out
 * byte shares and the order of alternatives, so changing a limit, weight or fallback in the
 * builders means working out the affected rows again.
 */
#include "media/ytdlp/formats.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::media::ytdlp {
namespace {

// "" for success, else the error's text.
template <class T>
std::string Err(const core::Result<T>& r) {
  return r.has_value() ? "" : r.error().Message();
}

// A row with an error expects a refusal, one without expects want. The longest passing template is
// 503 letters plus the 9 bytes of "%(ext)s.x", exactly 512, and since it names the extension
// nothing is appended. "..." passes because only a component that is ".." once trimmed climbs.
TEST(Templates, ValidationInItsOrder) {
  // The part every refusal shares, so the rows hold the reason alone.
  const std::string bad = "unsafe_path: invalid media file name template: ";
  struct Row {
    const char* name;
    std::string tmpl;
    std::string want;   // the result, when it passes
    std::string error;  // the reason, when refused
  } rows[] = {
      {.name = "empty", .tmpl = "  ", .want = "%(title)s [%(id)s].%(ext)s"},
      {.name = "title alone", .tmpl = " %(title)s ", .want = "%(title)s.%(ext)s"},
      {.name = "ext anywhere", .tmpl = "%(ext)s/%(title)s", .want = "%(ext)s/%(title)s"},
      {.name = "512 bytes",
       .tmpl = std::string(503, 'a') + "%(ext)s.x",
       .want = std::string(503, 'a') + "%(ext)s.x"},
      {.name = "513 bytes", .tmpl = std::string(513, 'a'), .error = "too long"},
      {.name = "tab", .tmpl = "a\tb", .error = "control characters are not allowed"},
      {.name = "DEL", .tmpl = "a\x7f", .error = "control characters are not allowed"},
      {.name = "output type",
       .tmpl = "SubTitle  :%(title)s",
       .error = "output type prefixes are not allowed"},
      {.name = "pl_video", .tmpl = "pl_video:x", .error = "output type prefixes are not allowed"},
      {.name = "tilde", .tmpl = "~/x", .error = "absolute paths are not allowed"},
      {.name = "root", .tmpl = "/x", .error = "absolute paths are not allowed"},
      {.name = "backslash root", .tmpl = "\\x", .error = "absolute paths are not allowed"},
      {.name = "drive", .tmpl = "C:x", .error = "absolute paths are not allowed"},
      {.name = "folders",
       .tmpl = "%(uploader)s/%(title)s.%(ext)s",
       .want = "%(uploader)s/%(title)s.%(ext)s"},
      {.name = "a backslash", .tmpl = "a\\%(title)s", .want = "a\\%(title)s.%(ext)s"},
      {.name = "two dots alone", .tmpl = " .. ", .error = "'..' is not allowed"},
      {.name = "dots between spaces", .tmpl = "a/ .. /b", .error = "'..' is not allowed"},
      {.name = "dots behind a backslash", .tmpl = "a\\..", .error = "'..' is not allowed"},
      {.name = "three dots pass", .tmpl = "a/.../b", .want = "a/.../b.%(ext)s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateTemplate(row.tmpl);
    if (row.error.empty()) {
      // ASSERT leaves the whole test here, because reading the value of a failed result on the
      // next line would not be valid.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      EXPECT_EQ(Err(got), bad + row.error);
      // The operation is compared through the concrete error type, since the message checked above
      // does not show it. The null check has to come before the pointer is used.
      auto te = core::As<core::TaskError>(got.error());
      ASSERT_NE(te, nullptr);
      EXPECT_EQ(te->op, "probe");
    }
  }
}

// The shares follow from (max - fixed bytes - 40) * weight / sum, rounded down. For "%(title)s -
// %(alt_title)s" at 100 the fixed text is 3 bytes, leaving 57, so title gets 3 * 57 / 5 = 34 and
// alt_title 2 * 57 / 5 = 22. With 300 fixed bytes the budget is -240 and both fields fall back to
// 16. In the last row the unfinished " %(id" counts as 5 fixed bytes, which gives title 100 - 5 -
// 40 = 55.
TEST(Templates, BoundingByWeight) {
  struct Row {
    const char* name;
    std::string tmpl;
    // Values outside 1-255 act as 255, so a lone title gets 255 - 40 = 215.
    int max;
    std::string want;
  } rows[] = {
      {.name = "default at 200",
       .tmpl = std::string(kDefaultTemplate),
       .max = 200,
       .want = "%(title).111B [%(id).37B].%(ext)s"},
      {.name = "0 means 255", .tmpl = "%(title)s", .max = 0, .want = "%(title).215B"},
      {.name = "negative means 255", .tmpl = "%(title)s", .max = -5, .want = "%(title).215B"},
      {.name = "300 means 255", .tmpl = "%(title)s", .max = 300, .want = "%(title).215B"},
      {.name = "precision, no weight, after %% and other letters stay",
       .tmpl = "%(title).20s %(ext)s %(height)s %%(title)s %(id)d",
       .max = 100,
       .want = "%(title).20s %(ext)s %(height)s %%(title)s %(id)d"},
      {.name = "each component alone",
       .tmpl = "%(uploader)s/%(playlist)s\\%(title)s - %(alt_title)s",
       .max = 100,
       .want = "%(uploader).60B/%(playlist).60B\\%(title).34B - %(alt_title).22B"},
      {.name = "at least 16 when the fixed text is long",
       .tmpl = std::string(300, 'x') + "%(title)s%(id)s",
       .max = 100,
       .want = std::string(300, 'x') + "%(title).16B%(id).16B"},
      {.name = "unterminated placeholder stops the scan",
       .tmpl = "%(title)s %(id",
       .max = 100,
       .want = "%(title).55B %(id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BoundTemplate(row.tmpl, row.max), row.want);
  }
}

TEST(Templates, FoldersAreMarked) {
  // Kept as a string of its own and joined with "+": inside one literal, "\x01a" would be read as
  // the single byte 0x1a, because a hex escape takes in every hex digit that follows.
  const std::string m(1, kFolderMark);
  // The third row shows a backslash turned into "/" and a doubled slash reduced to one, with the
  // last component left unmarked. In the last row only one component is not empty, so the template
  // returns untouched.
  struct Row {
    std::string tmpl, want;
  } rows[] = {
      {"%(title)s.%(ext)s", "%(title)s.%(ext)s"},
      {"%(uploader)s/%(title)s.%(ext)s", m + "%(uploader)s/%(title)s.%(ext)s"},
      {"a\\b//c/%(title)s", m + "a/" + m + "b/" + m + "c/%(title)s"},
      {"a/", "a/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    EXPECT_EQ(MarkFolders(r.tmpl), r.want);
  }
}

// The bytes C2 85 encode U+0085, which is valid UTF-8 but lies in the refused range 0x7F-0x9F,
// while FF can never occur in UTF-8. Both end in the same error by different conditions.
TEST(Formats, CodecLanguageAndExclusionFilters) {
  struct Row {
    const char* name;
    // A callable lets functions with different parameters share one table; each is run inside the
    // loop, under its row's trace.
    std::function<core::Result<std::string>()> fn;
    std::string want;
    std::string error;
  } rows[] = {
      {"H264 in capitals", [] { return VideoCodecFilter(" H264 "); }, "[vcodec^=avc]", ""},
      {"hevc family", [] { return VideoCodecFilter("hev1"); }, "[vcodec~='^(hevc|hvc1|hev1|h265)']",
       ""},
      {"vp09", [] { return VideoCodecFilter("vp09"); }, "[vcodec~='^vp0?9']", ""},
      {"av1", [] { return VideoCodecFilter("AV1"); }, "[vcodec^=av01]", ""},
      {"free name", [] { return VideoCodecFilter("vp10"); }, "[vcodec^=vp10]", ""},
      {"free name is tested untrimmed", [] { return VideoCodecFilter(" vp10"); }, "",
       "media.videoCodec: invalid video codec"},
      {"free name with a quote", [] { return VideoCodecFilter("a'b"); }, "",
       "media.videoCodec: invalid video codec"},
      {"empty video", [] { return VideoCodecFilter(""); }, "", ""},
      {"aac", [] { return AudioCodecFilter("M4A"); }, "[acodec^=mp4a]", ""},
      {"ac-3", [] { return AudioCodecFilter("ac3"); }, "[acodec^=ac-3]", ""},
      {"eac3", [] { return AudioCodecFilter("ec-3"); }, "[acodec^=ec-3]", ""},
      {"opus", [] { return AudioCodecFilter("Opus"); }, "[acodec^=opus]", ""},
      {"free audio", [] { return AudioCodecFilter("alac"); }, "[acodec^=alac]", ""},
      {"bad audio", [] { return AudioCodecFilter("a]b"); }, "",
       "media.audioCodec: invalid audio codec"},
      {"language", [] { return LangFilter(" pt-BR "); }, "[language^=pt-BR]", ""},
      {"bad language", [] { return LangFilter("english"); }, "",
       "media.audioLanguage: invalid language code"},
      {"exclusions",
       [] {
         // In C++ escapes, the second id is it's\x, and the filter must hold it as it\'s\\x, with
         // both the quote and the backslash escaped.
         return ExcludeFilter({"137", "it's\\x"});
       },
       "[format_id!='137'][format_id!='it\\'s\\\\x']", ""},
      {"no exclusions", [] { return ExcludeFilter({}); }, "", ""},
      {"65 exclusions", [] { return ExcludeFilter(std::vector<std::string>(65, "1")); }, "",
       "media.formatId: too many formats to leave out"},
      {"tab in an id", [] { return ExcludeFilter({"a\tb"}); }, "",
       "media.formatId: a format id cannot be written in a format filter"},
      {"C1 control in an id", [] { return ExcludeFilter({"a\xc2\x85"}); }, "",
       "media.formatId: a format id cannot be written in a format filter"},
      {"invalid UTF-8", [] { return ExcludeFilter({"a\xff"}); }, "",
       "media.formatId: a format id cannot be written in a format filter"},
      {"empty id", [] { return ExcludeFilter({""}); }, "",
       "media.formatId: a format id cannot be written in a format filter"},
      {"subtitles",
       [] {
         // The blank entry is skipped without leaving an empty item or a second comma.
         return SubLangs({"en", " ", "pt-BR"});
       },
       "en.*,pt-BR.*", ""},
      {"all",
       [] {
         // "ALL" is matched in any case and ends the scan, so "bad word" after it is never
         // checked. Placed before it, the same entry would be refused.
         return SubLangs({"fr", "ALL", "bad word"});
       },
       "all,-live_chat", ""},
      {"bad subtitle",
       [] {
         // One bad entry refuses the whole list, even though "en" was already accepted.
         return SubLangs({"en", "english"});
       },
       "", "media.subtitles: invalid subtitle language \"english\""},
      {"no subtitles", [] { return SubLangs({}); }, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = row.fn();
    // Runs for both outcomes: a success gives "", which equals the empty error of a passing row.
    EXPECT_EQ(Err(got), row.error);
    // The value exists only on success; a refused row's want is therefore not compared.
    if (got.has_value()) {
      EXPECT_EQ(*got, row.want);
    }
  }
}

// Many alternatives collapse when options are unset. With only a height of 1080, the first four
// additions are all "bv*[height<=1080]+ba", so seven additions leave four. The codec row also ends
// with four, because without a height or language the later fallbacks repeat earlier ones.
TEST(Formats, SelectorsAndSortOrders) {
  // Must show up after every "bv*", "ba" and "b", fallbacks included, or an excluded format could
  // return through a looser alternative.
  const std::string x = "[format_id!='9']";
  struct Row {
    const char* name;
    bool ffmpeg;
    std::string exclude;
    // Designated initializers must follow the order in which the fields are declared, so a new
    // option in a row has to be put in its place.
    core::MediaOptions options;
    std::string want;
    // Left out where the sort order must be empty: for audio only, WebM, a named video codec or an
    // explicit format.
    std::string sort;
  } rows[] = {
      {.name = "audio only", .ffmpeg = true, .options = {.audio_only = true}, .want = "ba/b"},
      {.name = "audio only with language and codec",
       .ffmpeg = true,
       .options = {.audio_codec = "opus", .audio_only = true, .audio_language = "en"},
       .want = "ba[language^=en][acodec^=opus]/ba[language^=en]/ba/b[language^=en]/b"},
      {.name = "video with ffmpeg and a height",
       .ffmpeg = true,
       .options = {.max_height = 1080},
       .want = "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b",
       .sort = "lang,quality,res,fps,vcodec:h264"},
      {.name = "video without ffmpeg",
       .ffmpeg = false,
       .options = {.max_height = 720},
       .want = "b[height<=720]/b",
       .sort = "lang,quality,res,fps,vcodec:h264"},
      {.name = "webm first",
       .ffmpeg = true,
       .options = {.container = "WebM"},
       .want = "bv*[vcodec~='^(vp0?[89]|av01)']+ba[acodec~='^(opus|vorbis)']/bv*+ba/b"},
      {.name = "codecs with exclusions",
       .ffmpeg = true,
       .exclude = x,
       .options = {.video_codec = "h264", .audio_codec = "aac"},
       .want = "bv*" + x + "[vcodec^=avc]+ba" + x + "[acodec^=mp4a]/bv*" + x + "[vcodec^=avc]+ba" +
               x + "/bv*" + x + "+ba" + x + "/b" + x},
      {.name = "explicit format ignores the rest",
       .ffmpeg = true,
       .exclude = x,
       .options = {.format_id = " 137+140 ", .max_height = 480, .audio_only = true},
       .want = "137+140"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = FormatSelector(row.ffmpeg, row.exclude, row.options);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, row.want);
    // Uses the same options as the selector, which ties the two results together for each row.
    EXPECT_EQ(FormatSort(row.options), row.sort);
  }

  // The "+" asks for two formats to be merged, which cannot be done without ffmpeg; the same id
  // passes in the table above, where ffmpeg is present.
  auto merge = FormatSelector(false, "", {.format_id = "137+140"});
  EXPECT_EQ(Err(merge),
            "tool_missing: ffmpeg is required to merge the requested formats (137+140); install "
            "FFmpeg or set media.ffmpegPath");
  EXPECT_EQ(Err(FormatSelector(true, "", {.format_id = "a\nb"})),
            "media.formatId: invalid format selector");
  // One byte over the limit of 512 for an explicit selector.
  EXPECT_EQ(Err(FormatSelector(true, "", {.format_id = std::string(513, 'b')})),
            "media.formatId: invalid format selector");
  // The blank is inside the name, so trimming does not remove it and the free-name pattern refuses
  // it. This also shows that a filter's error comes out of FormatSelector unchanged.
  EXPECT_EQ(Err(FormatSelector(true, "", {.video_codec = "x y"})),
            "media.videoCodec: invalid video codec");
}

}  // namespace
}  // namespace dovrik::media::ytdlp
