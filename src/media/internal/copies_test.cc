#include "media/internal/copies.h"

#include <gtest/gtest.h>

#include "media/fetch/fetch_testing.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::media {
namespace {

// A digest that is the content itself, recording what it was asked to read; cancel_after ends
// the context after that many files.
struct CopiesDigest {
  std::vector<std::string> hashed;
  int cancel_after = -1;
  core::CancelFunc cancel;
  FileDigest Func() {
    return [this](const core::Context& ctx, const std::string& path) -> core::Result<std::string> {
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      hashed.push_back(std::filesystem::path(path).filename().string());
      if (static_cast<int>(hashed.size()) == cancel_after) cancel();
      return fetch::testing::ReadWhole(path);
    };
  }
};

struct CopiesDir {
  platform::ScopedTempDir dir;
  std::string Put(const std::string& name, const std::string& body) {
    ffmpeg::testing::WriteText(dir.Path() + "/" + name, body);
    return dir.Path() + "/" + name;
  }
  std::vector<std::string> Names(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(std::filesystem::path(p).filename().string());
    return out;
  }
  bool Has(const std::string& name) const {
    return std::filesystem::exists(dir.Path() + "/" + name);
  }
};

// Three identical outputs and one of the same size but other content, each with side files; the
// copies go with the side files that are theirs alone, never those of the kept Talk.f137.mp4.
TEST(DropCopies, ThreeIdenticalOutputsAndOneDifferent) {
  CopiesDir d;
  ytdlp::Output out;
  out.main = {d.Put("Talk.f137.mp4", "same-bytes"), d.Put("Talk.mp4", "same-bytes"),
              d.Put("Talk.f22.mp4", "same-bytes"), d.Put("Other.mp4", "othr-bytes"),
              d.Put("Single.webm", "a size of its own")};
  out.extra = {d.Put("Talk.f137.en.vtt", "k"), d.Put("Talk.en.vtt", "x"),
               d.Put("Talk.f22.en.vtt", "x"),  d.Put("Talk.f22.jpg", "x"),
               d.Put("Other.en.vtt", "k"),     d.Put("Single.jpg", "k")};
  CopiesDigest dg;
  EXPECT_EQ(DropCopies(core::Context::Background(), out, dg.Func()), 2);
  EXPECT_EQ(d.Names(out.main),
            (std::vector<std::string>{"Talk.f137.mp4", "Other.mp4", "Single.webm"}));
  EXPECT_EQ(d.Names(out.extra),
            (std::vector<std::string>{"Talk.f137.en.vtt", "Other.en.vtt", "Single.jpg"}));
  for (const char* gone :
       {"Talk.mp4", "Talk.f22.mp4", "Talk.en.vtt", "Talk.f22.en.vtt", "Talk.f22.jpg"}) {
    EXPECT_FALSE(d.Has(gone)) << gone;
  }
  for (const char* stays : {"Talk.f137.mp4", "Other.mp4", "Talk.f137.en.vtt", "Other.en.vtt"}) {
    EXPECT_TRUE(d.Has(stays)) << stays;
  }
  // Only files that share their size are read.
  EXPECT_EQ(dg.hashed,
            (std::vector<std::string>{"Talk.f137.mp4", "Talk.mp4", "Talk.f22.mp4", "Other.mp4"}));
}

TEST(DropCopies, EqualSizesOfOtherContentAndCancellation) {
  CopiesDir d;
  ytdlp::Output out;
  out.main = {d.Put("A.mp4", "aaaa"), d.Put("B.mp4", "bbbb")};
  out.extra = {d.Put("A.en.vtt", "x")};
  CopiesDigest dg;
  EXPECT_EQ(DropCopies(core::Context::Background(), out, dg.Func()), 0);
  EXPECT_EQ(out.main.size(), 2u);
  EXPECT_EQ(out.extra.size(), 1u);
  EXPECT_EQ(dg.hashed.size(), 2u);

  // Cancelled after the first digest: nothing else is read or removed.
  ytdlp::Output copies;
  copies.main = {d.Put("C1.mp4", "cccc"), d.Put("C2.mp4", "cccc"), d.Put("C3.mp4", "cccc")};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  CopiesDigest stop{.cancel_after = 1, .cancel = cancel};
  EXPECT_EQ(DropCopies(ctx, copies, stop.Func()), 0);
  EXPECT_EQ(copies.main.size(), 3u);
  EXPECT_EQ(stop.hashed.size(), 1u);
  EXPECT_TRUE(d.Has("C2.mp4") && d.Has("C3.mp4"));
}

TEST(DropCopies, SideFilesBelongToTheLongestStem) {
  struct Row {
    std::string side;
    std::vector<std::string> removed, kept;
    bool want;
  };
  const Row rows[] = {
      {"/t/Talk.en.vtt", {"/t/Talk.mp4"}, {"/t/Talk.f137.mp4"}, true},
      {"/t/Talk.f137.en.vtt", {"/t/Talk.mp4"}, {"/t/Talk.f137.mp4"}, false},
      {"/t/Talk.f137.en.vtt", {"/t/Talk.f137.webm"}, {"/t/Talk.mp4"}, true},
      {"/t/Talk.en.vtt", {"/t/Talk.webm"}, {"/t/Talk.mp4"}, false},  // claimed as well
      {"/u/Talk.en.vtt", {"/t/Talk.mp4"}, {}, false},                // another folder
      {"/t/Talkshow.en.vtt", {"/t/Talk.mp4"}, {}, false},            // no dot after the stem
      {"/t/Talk.jpg", {"/t/Talk.mp4"}, {}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(SideOfAny(r.side, r.removed, r.kept), r.want) << r.side;
}

}  // namespace
}  // namespace dovrik::media
