#include "protocol/xfer/state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::xfer {
namespace {

std::string Fixture(const std::string& name) {
  const char* root = std::getenv("DOVRIK_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/protocol/xfer/testdata/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(State, FixtureRoundTripsByteForByte) {
  std::string text = Fixture("state_v1.json");
  ASSERT_FALSE(text.empty());
  auto st = DecodeState(text);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(*st);
  EXPECT_EQ((*st)->segments.size(), 3u);
  EXPECT_EQ(EncodeState(**st), text);
}

TEST(State, EncodingLeavesOutZeroTimeSpeedAndSource) {
  State st;
  st.proto = "sftp";
  st.resource = "sftp://h/f";
  st.file = "f";
  st.size = -1;
  st.resumable = true;
  st.segments = {{.index = 0, .start = 0, .end = -1, .done = 7, .speed = 0, .source = ""}};
  EXPECT_EQ(EncodeState(st),
            R"({"v":1,"proto":"sftp","resource":"sftp://h/f","file":"f","size":-1,)"
            R"("resumable":true,"segments":[{"index":0,"start":0,"end":-1,"done":7,)"
            R"("active":false}]})");
}

TEST(State, Decoding) {
  auto none = DecodeState("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto extra = DecodeState(R"({"v":1,"proto":"ftp","future":{"x":1},"size":5,"segments":[]})");
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ((*extra)->size, 5);

  for (const char* bad : {"{", "[1]", R"({"v":"one"})", R"({"mtime":"yesterday"})"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeState(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("decode resume state: ")) << r.error().Message();
  }
}

TEST(State, ValidateGivesTheFirstReason) {
  platform::ScopedTempDir dir("xfer-state");
  {
    std::ofstream(dir.Path() + "/file.bin") << std::string(200, 'x');
  }
  std::filesystem::create_directory(dir.Path() + "/folder");
  const core::Time when{std::chrono::seconds(1'700'000'000)};
  auto good = [&] {
    State st;
    st.proto = "ftp";
    st.resource = "ftp://h/file.bin";
    st.file = "file.bin";
    st.size = 300;
    st.mod_time = when;
    st.resumable = true;
    st.segments = {{.index = 0, .start = 0, .end = 100, .done = 100},
                   {.index = 1, .start = 100, .end = 300, .done = 50}};
    return st;
  };
  const Remote remote{.size = 300, .mod_time = when, .resumable = true};
  struct Case {
    const char* name;
    std::function<void(State&, Remote&)> change;
    const char* reason;  // "" when usable
  };
  for (const Case& c : std::vector<Case>{
           {.name = "usable", .change = [](State&, Remote&) {}, .reason = ""},
           {.name = "version", .change = [](State& s, Remote&) { s.v = 2; },
            .reason = "unsupported state version"},
           {.name = "protocol", .change = [](State& s, Remote&) { s.proto = "sftp"; },
            .reason = "state belongs to another protocol"},
           {.name = "resource", .change = [](State& s, Remote&) { s.resource = "ftp://h/other"; },
            .reason = "remote resource changed"},
           {.name = "remote not resumable", .change = [](State&, Remote& r) { r.resumable = false; },
            .reason = "transfer is not resumable"},
           {.name = "size", .change = [](State& s, Remote& r) { s.size = 1000, r.size = 1200; },
            .reason = "remote size changed (1000 -> 1200)"},
           {.name = "mtime",
            .change = [](State&, Remote& r) { r.mod_time += std::chrono::seconds(1); },
            .reason = "remote modification time changed"},
           {.name = "zero mtime only equals zero",
            .change = [](State& s, Remote&) { s.mod_time = core::Time{}; },
            .reason = "remote modification time changed"},
           {.name = "escaping name", .change = [](State& s, Remote&) { s.file = "../x"; },
            .reason = "invalid file name in state"},
           {.name = "empty name", .change = [](State& s, Remote&) { s.file = ""; },
            .reason = "invalid file name in state"},
           {.name = "missing file", .change = [](State& s, Remote&) { s.file = "gone.bin"; },
            .reason = "partial file missing"},
           {.name = "a folder", .change = [](State& s, Remote&) { s.file = "folder"; },
            .reason = "partial file missing"},
           {.name = "no segments", .change = [](State& s, Remote&) { s.segments.clear(); },
            .reason = "no segments"},
           {.name = "gap",
            .change = [](State& s, Remote&) { s.segments[1].start = 150, s.segments[1].done = 0; },
            .reason = "inconsistent segments"},
           {.name = "short of the size",
            .change = [](State& s, Remote&) { s.segments[1].end = 299; },
            .reason = "inconsistent segments"},
           {.name = "done past the end",
            .change = [](State& s, Remote&) { s.segments[0].done = 101; },
            .reason = "inconsistent segments"},
           {.name = "unsorted is sorted first",
            .change = [](State& s, Remote&) { std::swap(s.segments[0], s.segments[1]); },
            .reason = ""},
           {.name = "unknown size needs one open segment",
            .change =
                [](State& s, Remote& r) {
                  s.size = r.size = -1;
                  s.segments = {{.index = 0, .start = 0, .end = 300, .done = 10}};
                },
            .reason = "inconsistent segments"},
           {.name = "unknown size",
            .change =
                [](State& s, Remote& r) {
                  s.size = r.size = -1;
                  s.segments = {{.index = 0, .start = 0, .end = -1, .done = 200}};
                },
            .reason = ""},
           {.name = "file shorter than progress",
            .change = [](State& s, Remote&) { s.segments[1].done = 150; },
            .reason = "partial file shorter than recorded progress"},
       }) {
    SCOPED_TRACE(c.name);
    State st = good();
    Remote r = remote;
    c.change(st, r);
    auto got = Validate(st, "ftp", "ftp://h/file.bin", dir.Path(), r);
    if (*c.reason == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, dir.Path() + "/" + st.file);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.reason);
    }
  }
}

}  // namespace
}  // namespace dovrik::xfer
