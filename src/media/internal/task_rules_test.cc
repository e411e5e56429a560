/*
 * Table tests for the four task rules: each row holds an input and the wanted answer, and a loop
 * calls the rule and names the row on failure. The rules are pure, so the rows need no service,
 * files or set-up and can be added in any order.
 */
#include "media/internal/task_rules.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::media {
namespace {

TEST(ValidateURL, Table) {
  struct Row {
    std::string url;
    bool ok;
  };
  // The second row needs both the trimming of outer spaces and a scheme compared without regard to
  // case. The space inside "bad host" is not trimmed, so that address is refused.
  const Row rows[] = {
      {"https://site.example/watch?v=1", true},
      {"  HTTP://site.example/a.m3u8 ", true},
      {"http://127.0.0.1:8080/x", true},
      {"ftp://site.example/a.mp4", false},
      {"https:///no-host", false},
      {"/relative/path", false},
      {"site.example/watch", false},
      {"https://bad host/", false},
      {"", false},
  };
  for (const auto& r : rows) {
    auto got = ValidateURL(r.url);
    EXPECT_EQ(got.has_value(), r.ok) << r.url;
    // An accepted address has no error to look into; reading one from a successful result would be
    // undefined.
    if (got) continue;
    auto te = core::AsTaskError(got.error());
    EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput) << r.url;
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, "media URLs must be absolute http or https URLs");
  }
}

core::Bytes StateBytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(EngineOfState, JobStatesTable) {
  struct Row {
    std::string state;
    StateEngine want;
  };
  // The refused states cover each way out: an unknown engine, an engine that is a number, no
  // engine, JSON that is an array, string or null, broken JSON, and no bytes at all.
  const Row rows[] = {
      {R"({"v":1,"engine":"hls","sig":"x","tracks":{}})", {"native", "hls"}},
      {R"({"v":1,"engine":"dash"})", {"native", "dash"}},
      {R"({"v":1,"engine":"direct"})", {"native", "file"}},
      {R"({"v":1,"engine":"ytdlp"})", {"ytdlp", ""}},
      {R"({"v":1,"engine":"hls","fallback":{"url":"https://h/a.m3u8","kind":"hls"}})",
       {"native", "hls"}},
      {R"({"v":1,"engine":"torrent"})", {}},
      {R"({"v":1,"engine":7})", {}},
      {R"({"v":1})", {}},
      {R"(["engine","hls"])", {}},
      {R"("hls")", {}},
      {"null", {}},
      {"{not json", {}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(EngineOfState(StateBytes(r.state)), r.want) << r.state;
}

core::MediaFormat SizedFormat(int64_t size, bool video, bool audio, bool drm = false) {
  return core::MediaFormat{.filesize = size, .has_video = video, .has_audio = audio, .drm = drm};
}

TEST(ProbeSize, Table) {
  constexpr int64_t kMB = 1000 * 1000;
  struct Row {
    std::string name;
    std::vector<core::MediaFormat> formats;
    int64_t want;
  };
  // In the first row the largest video-only size is 20 MB and the largest audio-only size 3 MB, so
  // 23 MB is wanted; the muxed 15 MB is not looked at once a video-only size exists.
  const Row rows[] = {
      {"video-only plus audio-only",
       {SizedFormat(10 * kMB, true, false), SizedFormat(20 * kMB, true, false),
        SizedFormat(3 * kMB, false, true), SizedFormat(15 * kMB, true, true)},
       23 * kMB},
      {"muxed only",
       {SizedFormat(15 * kMB, true, true), SizedFormat(12 * kMB, true, true)},
       15 * kMB},
      {"no sizes", {SizedFormat(0, true, true), SizedFormat(-1, true, false)}, -1},
      {"nothing", {}, -1},
      {"DRM ignored",
       {SizedFormat(50 * kMB, true, false, true), SizedFormat(10 * kMB, true, false),
        SizedFormat(2 * kMB, false, true)},
       12 * kMB},
      {"video without audio", {SizedFormat(8 * kMB, true, false)}, 8 * kMB},
      {"audio only is no estimate", {SizedFormat(3 * kMB, false, true)}, -1},
  };
  for (const auto& r : rows) EXPECT_EQ(ProbeSize(r.formats), r.want) << r.name;
}

TEST(NativeTitle, Table) {
  struct Row {
    std::string name;
    std::string meta_title;
    std::string want;
  };
  // Only the last dot cuts, so "v1.2 notes" becomes "v1". The generic names are compared with the
  // whole remaining text, which is why "a\b.c\index" is kept although it ends in "index".
  const Row rows[] = {
      {"index.m3u8", "", ""},
      {"Master.M3U8", "", ""},
      {"prog_index.m3u8", "", ""},
      {"index.m3u8", "  The Talk  ", "The Talk"},
      {"index.m3u8", "   ", ""},
      {"A Talk on Streams.mp4", "", "A Talk on Streams"},
      {" Talk .mp4", "", "Talk"},
      {"v1.2 notes", "", "v1"},
      {"no extension", "", "no extension"},
      {"dir.d/Talk", "", "dir.d/Talk"},
      {"a\\b.c\\index.mpd", "", "a\\b.c\\index"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    core::Task t;
    t.name = r.name;
    // An empty column leaves the key out, while the row of three spaces sets a blank title; both
    // must lead to the name.
    if (!r.meta_title.empty()) t.meta["mediaTitle"] = r.meta_title;
    EXPECT_EQ(NativeTitle(t), r.want) << r.name << " / " << r.meta_title;
  }
}

}  // namespace
}  // namespace dovrik::media
