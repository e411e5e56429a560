#include "media/ytdlp/internal/progress.h"

#include <gtest/gtest.h>

#include "media/ytdlp/ytdlp_testing.h"
#include "support/recording_reporter.h"

namespace dovrik::media::ytdlp {
namespace {

using testing::RecordingLimiter;
using testsupport::RecordingReporter;

TEST(ParseNum, Forms) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"12345", 12345},
                                         {"9223372036854775807", INT64_MAX},
                                         {"12.9", 12},
                                         {"1.5e3", 1500},
                                         {"1e-3", 0},
                                         {"NA", std::nullopt},
                                         {"None", std::nullopt},
                                         {"", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"-0.5", std::nullopt},
                                         {"nan", std::nullopt},
                                         {"NaN", std::nullopt},
                                         {"inf", std::nullopt},
                                         {"infinity", std::nullopt},
                                         {"1e19", std::nullopt},
                                         {"9223372036854775808", std::nullopt},
                                         {"12abc", std::nullopt},
                                         {"0x10", std::nullopt}}) {
    EXPECT_EQ(ParseNum(c.text), c.want) << c.text;
  }
}

struct ProgressRun {
  RecordingReporter report;
  RecordingLimiter limiter;
  Progress progress{core::Context::Background(), &report, &limiter, "connecting"};

  void Feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) progress.Line(l);
  }
};

TEST(Progress, SizesAndCounts) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::pair<int64_t, int64_t>> progress;
    int64_t charged;
  };
  const std::vector<Case> cases = {
      {"estimate when the total is NA", {"[dovrik] 100 NA 1000 50 3"}, {{100, 1000}}, 100},
      {"no size known", {"[dovrik] 100 NA None NA NA"}, {{100, -1}}, 100},
      {"total below the bytes done", {"[dovrik] 500 400 NA NA NA"}, {{500, 500}}, 500},
      {"zero total", {"[dovrik] 5 0 NA NA NA"}, {{5, -1}}, 5},
      {"unknown count and short lines ignored",
       {"[dovrik] NA 100 NA NA NA", "[dovrik] 5 6", "[dovrik]  ", "other line"},
       {},
       0},
      {"video then audio",
       {"[download] Destination: v.f137.mp4", "[dovrik] 400 1000 NA NA NA",
        "[dovrik] 1000 1000 NA NA NA", "[download] Destination: v.f140.m4a",
        "[dovrik] 200 500 NA NA NA"},
       {{400, 1000}, {1000, 1000}, {1200, 1500}},
       1200},
      {"a resumed file charges only the new bytes",
       {"[download] Destination: v.mp4", "[download] Resuming download at byte 600",
        "[dovrik] 700 1000 NA NA NA", "[dovrik] 1000 1000 NA NA NA"},
       {{700, 1000}, {1000, 1000}},
       400},
      {"the resume offset belongs to its file",
       {"[download] Resuming download at byte 600", "[dovrik] 700 1000 NA NA NA",
        "[download] Destination: b.m4a", "[dovrik] 50 100 NA NA NA"},
       {{700, 1000}, {750, 800}},
       150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressRun run;
    run.Feed(c.lines);
    EXPECT_EQ(run.report.ProgressCalls(), c.progress);
    EXPECT_EQ(run.limiter.Total(), c.charged);
  }
}

TEST(Progress, ChargesInBoundedPieces) {
  ProgressRun run;
  run.Feed({"[dovrik] 1000000 1000000 NA NA NA"});
  EXPECT_EQ(run.limiter.Pieces(), (std::vector<int64_t>{262144, 262144, 262144, 213568}));
}

TEST(Progress, StopsChargingWhenTheContextEnds) {
  RecordingReporter report;
  RecordingLimiter limiter;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  Progress progress(ctx, &report, &limiter);
  progress.Line("[dovrik] 1000000 1000000 NA NA NA");
  EXPECT_EQ(limiter.Calls(), 1);
  EXPECT_EQ(progress.accounted(), 0);
}

TEST(Progress, Phases) {
  ProgressRun run;
  run.Feed({"[download] Destination: a.mp4", "[dovrik] 1 10 NA NA NA", "[dovrik] 2 10 NA NA NA",
            "[dovrik-pp] started FFmpegMerger", "[dovrik-pp] finished FFmpegMerger",
            "[dovrik-pp] started MoveFiles", "[dovrik-pp] started ExtractAudio",
            "[dovrik-pp] started SomethingNew",
            "[dovrik-pp] started ThumbnailsConvertor[ThumbnailsConvertor] Converting thumbnail",
            "[dovrik-pp] started"});
  EXPECT_EQ(run.report.Phases(), (std::vector<std::string>{"downloading", "merging", "converting",
                                                           "merging", "converting"}));
}

}  // namespace
}  // namespace dovrik::media::ytdlp
