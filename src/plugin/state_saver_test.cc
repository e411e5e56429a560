#include "plugin/state_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "plugin/internal/plugin_testing.h"
#include "support/recording_reporter.h"

namespace dovrik::plugin {
namespace {

RawJson Raw(std::string_view text) { return RawJson{.node = *ReadJson(text)}; }

TEST(StateSaver, OffersNeverWaitForASlowSaveAndOnlyTheNewestPendingIsSaved) {
  auto report = std::make_shared<testsupport::RecordingReporter>();
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> first{true};
  report->before_save = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    go.wait();
  };
  auto saver = std::make_shared<StateSaver>(report);
  auto sink = DownloadSink(report, saver);
  sink->state(Raw(R"({"offset":1})"));
  ASSERT_EQ(entered.get_future().wait_for(testing::kBound), std::future_status::ready);
  // The first save is held: these return at once, and the later replaces the earlier.
  sink->state(Raw(R"({"offset":2})"));
  sink->state(Raw(R"({"offset":3})"));
  sink->progress(3, 10);
  EXPECT_EQ(report->ProgressCalls(), (std::vector<std::pair<int64_t, int64_t>>{{3, 10}}));
  release.set_value();
  saver->Finish();  // what is pending is saved before it returns
  const std::vector<std::string> saved = {R"({"offset":1})", R"({"offset":3})"};
  EXPECT_EQ(report->States(), saved);

  // A state the output reader delivers after the download ended is dropped, even once the
  // download let go of its saver.
  sink->state(Raw(R"({"offset":4})"));
  saver.reset();
  sink->state(Raw(R"({"offset":5})"));
  EXPECT_EQ(report->States(), saved);
}

TEST(StateSaver, AFailedSaveIsLoggedAsAWarning) {
  auto report = std::make_shared<testsupport::RecordingReporter>();
  report->FailSaves(core::Error::New("database is locked"));
  StateSaver saver(report);
  saver.Offer(R"({"offset":1})");
  saver.Finish();
  auto lines = report->Named("cannot save the plugin resume state: database is locked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, static_cast<int>(core::Level::kWarn));
}

}  // namespace
}  // namespace dovrik::plugin
