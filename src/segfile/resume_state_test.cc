/*
 * Checks the validation, JSON coding and range arithmetic of a resume state, and the reading and
 * writing of its control file on a real folder. The pure tests build a State in memory and mostly
 * compare exact messages or ranges, so a reworded refusal fails here. The control-file tests each
 * work in a TestDir of their own and count its entries, which shows up a temporary file left
 * behind.
 */
#include "segfile/resume_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/timefmt.h"
#include "platform/sys_error.h"
#include "segfile/files_testing.h"

namespace dovrik::segfile {
namespace {

using testing::TestDir;

// Counts the direct entries of dir, files and folders alike, without descending. The iterator
// leaves out "." and "..", so a folder with one control file gives 1.
int EntryCount(const std::string& dir) {
  auto it = std::filesystem::directory_iterator(dir);
  return static_cast<int>(std::distance(begin(it), end(it)));
}

State Valid() {
  State s;
  s.version = 1;
  s.size = 1000;
  return s;
}

// The segment number in a message counts in order of start, not in the order given: [-5,-1) stands
// second in its row and is reported as segment 0. That row also shows that a negative start is
// found before the end of -1 is taken for an open end. An overlap is named by the start of the
// later segment, so [0,100) with [50,150) gives 50.
TEST(State, Validate) {
  struct Row {
    const char* name;
    int64_t version, size;
    std::vector<SegmentState> segs;
    std::string error;  // "" when valid
  } rows[] = {
      {"no segments", 1, 1000, {}, ""},
      {"version 2", 2, 1000, {}, "unsupported version 2"},
      {"size below -1", 1, -2, {}, "negative size -2"},
      {"open-ended alone", 1, -1, {{0, -1, 500}}, ""},
      {"open-ended with size",
       1,
       1000,
       {{0, -1, 500}},
       "open-ended segment only allowed alone with unknown size"},
      {"open-ended beside another",
       1,
       -1,
       {{0, -1, 5}, {200, 300, 0}},
       "open-ended segment only allowed alone with unknown size"},
      {"open-ended not at 0",
       1,
       -1,
       {{10, -1, 5}},
       "open-ended segment only allowed alone with unknown size"},
      {"overlap", 1, 1000, {{50, 150, 0}, {0, 100, 0}}, "overlapping segments at 50"},
      {"touching", 1, 1000, {{100, 200, 0}, {0, 100, 100}}, ""},
      {"done too long", 1, 1000, {{0, 100, 101}}, "segment [0,100) done 101 exceeds its length"},
      {"beyond size", 1, 1000, {{0, 1001, 0}}, "segment [0,1001) beyond size 1000"},
      {"beyond unknown size", 1, -1, {{0, 1001, 0}}, ""},
      {"negative start", 1, 1000, {{0, 10, 0}, {-5, -1, 0}}, "negative offset in segment 0"},
      {"negative done", 1, 1000, {{0, 10, 0}, {20, 30, -1}}, "negative offset in segment 1"},
      {"inverted", 1, 1000, {{30, 20, 0}}, "empty or inverted segment [30,20)"},
      {"empty", 1, 1000, {{30, 30, 0}}, "empty or inverted segment [30,30)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    State s;
    s.version = row.version;
    s.size = row.size;
    s.segments = row.segs;
    auto got = s.Validate();
    if (row.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // The prefix comes from the wrapped error, so the rows hold only the detail after it.
      EXPECT_EQ(got.error().Message(), "segfile: invalid resume state: " + row.error);
      EXPECT_TRUE(core::Is(got.error(), ErrInvalidResumeState));
    }
  }
}

TEST(State, SegmentLimit) {
  State s = Valid();
  // An unknown size puts no bound on the segment ends, so the count is the only rule this state
  // can come to break.
  s.size = -1;
  for (size_t i = 0; i < kMaxStateSegments; ++i) {
    // One-byte segments with one-byte gaps, [0,1), [2,3), [4,5) and so on, never overlap. The last
    // one, for i = 65535, is [131070,131071).
    s.segments.push_back({static_cast<int64_t>(2 * i), static_cast<int64_t>(2 * i + 1), 1});
  }
  EXPECT_TRUE(s.Validate());
  // Lies far beyond 131071, so it overlaps nothing and is refused only for being number 65537.
  s.segments.push_back({int64_t{1} << 40, (int64_t{1} << 40) + 1, 0});
  auto got = s.Validate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "segfile: invalid resume state: too many segments (65537)");
}

TEST(State, EncodeDecodeRoundTrip) {
  // The version stays 0 here, so that Encode has to fill it in.
  State s;
  s.url = "https://example.com/a.iso";
  s.size = 300;
  s.etag = "\"abc\"";
  s.resumable = true;
  s.segments = {{0, 100, 100}, {100, 300, 20}};
  s.updated_at = core::ParseRFC3339("2024-05-01T10:20:30.5Z").value();
  auto bytes = s.Encode();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Encode writes the version into the state it is called on, not only into the JSON.
  EXPECT_EQ(s.version, 1);
  // Pins the stored text byte for byte: members in the order of Fields, the empty finalUrl,
  // lastModified, contentType and name left out, and the half second kept as ".5".
  EXPECT_EQ(
      *bytes,
      "{\"version\":1,\"url\":\"https://example.com/a.iso\",\"size\":300,\"etag\":\"\\\"abc\\\"\","
      "\"resumable\":true,\"segments\":[{\"start\":0,\"end\":100,\"done\":100},"
      "{\"start\":100,\"end\":300,\"done\":20}],\"updatedAt\":\"2024-05-01T10:20:30.5Z\"}");
  auto back = DecodeState(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->segments, s.segments);
  EXPECT_EQ(back->etag, s.etag);
  EXPECT_EQ(back->updated_at, s.updated_at);
  EXPECT_EQ(back->Downloaded(), 120);

  State bad = Valid();
  // Only version 0 is filled in; any other value is kept and has to pass validation.
  bad.version = 2;
  auto refused = bad.Encode();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "segfile: invalid resume state: unsupported version 2");
}

TEST(DecodeState, Inputs) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // "" when accepted
  } rows[] = {
      {"empty", "", "segfile: invalid resume state: empty"},
      {"case-insensitive members, unknown ignored",
       R"({"VERSION":1,"Size":10,"SEGMENTS":[{"Start":0,"END":10,"done":4}],"extra":true})", ""},
      {"null segments", R"({"version":1,"size":10,"segments":null})", ""},
      {"missing version", R"({"size":10})", "segfile: invalid resume state: unsupported version 0"},
      {"not json", "{", ""},
      {"wrong type", R"({"version":"1"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = DecodeState(row.bytes);
    std::string name = row.name;
    // These two messages carry detail this test does not pin, so only the prefix and the wrapped
    // error are checked. Their empty error column must not be read as "accepted", hence the
    // continue.
    if (name == "not json" || name == "wrong type") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), ErrInvalidResumeState));
      EXPECT_TRUE(got.error().Message().starts_with("segfile: invalid resume state: "));
      continue;
    }
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
    }
  }
  // The table shows only that such names are accepted. Here the values are checked too, since a
  // "Size" skipped as unknown would silently leave 0.
  auto folded =
      DecodeState(R"({"VERSION":1,"Size":10,"SEGMENTS":[{"Start":0,"END":10,"done":4}]})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->size, 10);
  EXPECT_EQ(folded->segments, (std::vector<SegmentState>{{0, 10, 4}}));
}

TEST(Ranges, DoneAndMerge) {
  State a = Valid();
  // The middle segment has nothing written and gives no range, so [0,100) and [200,250) stay
  // apart.
  a.segments = {{0, 100, 100}, {100, 200, 0}, {200, 300, 50}};
  EXPECT_EQ(a.DoneRanges(), (std::vector<Range>{{0, 100}, {200, 250}}));
  State b = Valid();
  // Given out of order: [0,100) and [100,130) touch at 100 and join.
  b.segments = {{100, 200, 30}, {0, 100, 100}};
  EXPECT_EQ(b.DoneRanges(), (std::vector<Range>{{0, 130}}));
  // The empty [5,5) is dropped, [0,10) and [10,20) touch, and [15,30) overlaps them, which leaves
  // one range.
  std::vector<Range> in = {{5, 5}, {10, 20}, {0, 10}, {15, 30}};
  EXPECT_EQ(MergeRanges(in), (std::vector<Range>{{0, 30}}));
  EXPECT_EQ(in.size(), 4u);
  // A gap of a single byte, from 5 to 6, is enough to keep two ranges apart.
  EXPECT_EQ(MergeRanges({{0, 5}, {6, 8}, {7, 7}}), (std::vector<Range>{{0, 5}, {6, 8}}));
}

TEST(ControlFile, WriteAndLoad) {
  TestDir dir;
  EXPECT_EQ(ControlPath(dir / "t.part"), dir / "t.part.state.json");
  std::string path = ControlPath(dir / "t.part");

  auto missing = LoadControlFile(path);
  ASSERT_FALSE(missing);
  // A missing file must not look like a broken state, or a caller could not tell "nothing stored
  // yet" from "stored but unusable".
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_FALSE(core::Is(missing.error(), ErrInvalidResumeState));

  dir.Write("t.part.state.json", "");
  auto empty = LoadControlFile(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "segfile: invalid resume state: empty");

  // One byte above the limit. Blanks alone are no valid state either, so the message shows that
  // the size is refused before the content is decoded.
  dir.Write("t.part.state.json", std::string((16 << 20) + 1, ' '));
  auto big = LoadControlFile(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "segfile: invalid resume state: control file too large");

  State s = Valid();
  s.segments = {{0, 1000, 10}};
  auto bytes = s.Encode();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(WriteFileAtomic(path, *bytes));
  auto loaded = LoadControlFile(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->segments, s.segments);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the control file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the part file's control file is left in the folder.
  EXPECT_EQ(EntryCount(dir.Path()), 1);
}

TEST(ControlFile, FailedWriteIsTaskErrorAndLeavesNoTemporary) {
  TestDir dir;
  // The target is a folder: the final rename fails, the temporary sibling must go.
  std::filesystem::create_directory(dir / "busy.state.json");
  dir.Write("busy.state.json/keep", "x");
  auto got = WriteFileAtomic(dir / "busy.state.json", "{}");
  ASSERT_FALSE(got);
  auto te = core::As<core::TaskError>(got.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->op, "write");
  // The one entry left is the target folder itself.
  EXPECT_EQ(EntryCount(dir.Path()), 1);
}

// A fresh state leaves no control file where there was none, and replaces a stale one, which would
// otherwise win over the engine's copy by its later time.
TEST(ControlFile, FreshStateReplacesOnlyAnExistingFile) {
  TestDir dir;
  const std::string path = ControlPath(dir / "t.part");
  ASSERT_TRUE(WriteFreshControlFile(path, R"({"version":1})"));
  EXPECT_FALSE(testing::PathExists(path));
  // The parent folder is missing as well; that still counts as "no control file" and the folder is
  // not created.
  ASSERT_TRUE(WriteFreshControlFile(ControlPath(dir / "gone/t.part"), R"({"version":1})"));
  EXPECT_FALSE(testing::PathExists(dir / "gone"));

  // The old content is not even JSON: it is replaced without having to decode.
  dir.Write("t.part.state.json", "stale");
  ASSERT_TRUE(WriteFreshControlFile(path, R"({"version":1})"));
  EXPECT_EQ(testing::ReadAll(path), R"({"version":1})");
  EXPECT_EQ(EntryCount(dir.Path()), 1);
}

}  // namespace
}  // namespace dovrik::segfile
