/*
 * Checks both directions of the stream record: what a FallbackReporter hands to a recording
 * reporter, and what FallbackOf accepts. Saved states are compared as exact text, so member order
 * and omitted members count. The native engine's own encoder and decoder take part, to show that
 * the added member does not disturb its state.
 */
#include "media/internal/fallback.h"

#include <gtest/gtest.h>

#include "media/native/engine.h"
#include "support/recording_reporter.h"

namespace dovrik::media {
namespace {

core::Bytes FallbackBytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(FallbackReporter, EverySavedStateCarriesTheStream) {
  // Both reporters below write to this one recorder, so its list runs across them: index 0 comes
  // from fr, index 1 from full.
  auto rec = std::make_shared<testsupport::RecordingReporter>();
  FallbackReporter fr(rec, {.url = "https://cdn.example/v/index.m3u8", .kind = "hls"});
  native::State st{.engine = "hls", .sig = "abc"};
  st.tracks["v0"] = {.sizes = {10, 0}};
  const std::string native = native::EncodeState(st);
  ASSERT_TRUE(fr.SaveState(FallbackBytes(native)));
  ASSERT_EQ(rec->States().size(), 1u);
  // "fallback" sorts between "engine" and "sig". The stream's empty audio URL and referer leave no
  // member behind.
  EXPECT_EQ(rec->States()[0],
            R"({"engine":"hls","fallback":{"url":"https://cdn.example/v/index.m3u8","kind":"hls"},)"
            R"("sig":"abc","tracks":{"v0":{"sizes":[10,0]}},"v":1})");
  // The state is the native one plus the stream: the engine still reads its own.
  auto back = native::DecodeState(rec->States()[0]);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->sig, "abc");

  // An earlier "fallback" is replaced; audio URL and referer are kept when given.
  FallbackReporter full(rec, {.url = "https://cdn.example/v.mp4",
                              .audio_url = "https://cdn.example/a.m4a",
                              .referer = "https://site.example/",
                              .kind = "file"});
  // The input has "v" first and "engine" last; the output must be sorted, with nothing left of the
  // old address.
  ASSERT_TRUE(full.SaveState(
      FallbackBytes(R"({"v":1,"fallback":{"url":"https://old/x"},"engine":"direct"})")));
  EXPECT_EQ(rec->States()[1],
            R"({"engine":"direct","fallback":{"url":"https://cdn.example/v.mp4",)"
            R"("audioUrl":"https://cdn.example/a.m4a","referer":"https://site.example/",)"
            R"("kind":"file"},"v":1})");

  // What is not an object passes unchanged.
  for (std::string raw : {"null", "not json", "[1,2]", ""}) {
    ASSERT_TRUE(fr.SaveState(FallbackBytes(raw)));
    EXPECT_EQ(rec->States().back(), raw);
  }
  // Every other report goes to the task's reporter, and so does a failing save.
  fr.Meta("mediaEngine", "native-hls");
  fr.Warn("ffmpeg_missing");
  fr.Phase("downloading");
  fr.Log(0, "line", {{"k", "v"}});
  EXPECT_EQ(rec->MetaSeen().at("mediaEngine"), "native-hls");
  EXPECT_EQ(rec->Warnings(), std::vector<std::string>{"ffmpeg_missing"});
  EXPECT_EQ(rec->Phases(), std::vector<std::string>{"downloading"});
  EXPECT_TRUE(rec->Logged("line k=v"));
  // Further saves fail from here on, so this stays the last step.
  rec->FailSaves(core::Error::New("engine: the run of this task is over"));
  EXPECT_FALSE(fr.SaveState(FallbackBytes(native)));
}

TEST(FallbackOf, Table) {
  struct Row {
    std::string state;
    std::optional<FallbackStream> want;
  };
  // An unusable audio URL costs only itself, as the file: row shows, but an unusable stream URL or
  // one of the wrong type rejects the whole record. A missing kind is accepted and reads as empty.
  const Row rows[] = {
      {R"({"v":1,"engine":"hls","fallback":{"url":"https://h/a.m3u8","kind":"hls"}})",
       FallbackStream{.url = "https://h/a.m3u8", .kind = "hls"}},
      {R"({"engine":"direct","fallback":{"url":"https://h/v.mp4","audioUrl":"file:///etc/x",)"
       R"("referer":"https://p/","kind":"file"}})",
       FallbackStream{.url = "https://h/v.mp4", .referer = "https://p/", .kind = "file"}},
      {R"({"fallback":{"url":"https://h/v.mp4","audioUrl":"https://h/a.m4a"}})",
       FallbackStream{.url = "https://h/v.mp4", .audio_url = "https://h/a.m4a"}},
      {R"({"fallback":{"url":"javascript:void","kind":"hls"}})", std::nullopt},
      {R"({"fallback":{"kind":"hls"}})", std::nullopt},
      {R"({"fallback":{"url":7}})", std::nullopt},
      {R"({"fallback":null,"engine":"hls"})", std::nullopt},
      {R"({"fallback":"https://h/a.m3u8"})", std::nullopt},
      {R"({"v":1,"engine":"ytdlp"})", std::nullopt},
      {"{broken", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(FallbackOf(FallbackBytes(r.state)), r.want) << r.state;
}

}  // namespace
}  // namespace dovrik::media
