#include "cli/task_output.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/stream_testing.h"
#include "cli/text_forms.h"
#include "core/id.h"
#include "core/timefmt.h"

namespace dovrik::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

core::Task TaskOf(std::string id, std::string name, core::Status status) {
  core::Task t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.status = status;
  t.size = 2048;
  t.downloaded = 1024;
  return t;
}

TEST(PrintTaskPage, AlignedRowsWholeNamesAndTheClosingLine) {
  core::Task waiting = TaskOf("t1", std::string(48, 'a'), core::Status::kWaiting);
  waiting.wait_reason = core::WaitReason::kNetwork;
  core::Task paused = TaskOf("task-0002", std::string(49, 'b'), core::Status::kPaused);
  paused.eta = 30;
  core::Task active = TaskOf("t3", "c", core::Status::kActive);
  active.eta = -1;
  active.speed = 2048;
  CapturedStream out;
  ASSERT_TRUE(PrintTaskPage(out.get(), {.tasks = {waiting, paused, active}, .total = 5}, false));
  EXPECT_EQ(out.Text(),
            "ID         NAME                                               STATUS             "
            "PROGRESS  SIZE     SPEED      ETA\n"
            "t1         " +
                std::string(48, 'a') +
                "   waiting (network)  50%       2.0 KiB  -          -\n"
                "task-0002  " +
                std::string(49, 'b') +
                "  paused             50%       2.0 KiB  -          -\n"
                "t3         c                                                  active             "
                "50%       2.0 KiB  2.0 KiB/s  -\n"
                "3 of 5 tasks (use --limit to see more).\n");

  // A seeding torrent shows its upload speed, labelled; a downloading one its download speed.
  core::Task seeding = TaskOf("t4", "d", core::Status::kSeeding);
  seeding.speed = 0;
  seeding.torrent = std::make_shared<core::TorrentStatus>();
  seeding.torrent->upload_speed = 3072;
  core::Task fetching = TaskOf("t5", "e", core::Status::kActive);
  fetching.speed = 1024;
  fetching.torrent = std::make_shared<core::TorrentStatus>();
  fetching.torrent->upload_speed = 3072;
  CapturedStream torrents;
  ASSERT_TRUE(PrintTaskPage(torrents.get(), {.tasks = {seeding, fetching}, .total = 2}, false));
  EXPECT_THAT(torrents.Text(), MatchesRegex("(.|\n)*\nt4 .* up 3\\.0 KiB/s +-\n(.|\n)*"))
      << torrents.Text();
  EXPECT_THAT(torrents.Text(), MatchesRegex("(.|\n)*\nt5 .* 1\\.0 KiB/s +-\n"))
      << torrents.Text();
  CapturedStream seeding_info;
  ASSERT_TRUE(PrintTaskInfo(seeding_info.get(), seeding));
  EXPECT_THAT(seeding_info.Text(), HasSubstr("Speed:        up 3.0 KiB/s\n"));

  CapturedStream none, json;
  ASSERT_TRUE(PrintTaskPage(none.get(), {}, false));
  EXPECT_EQ(none.Text(), "No tasks.\n");
  ASSERT_TRUE(PrintTaskPage(json.get(), {}, true));
  EXPECT_EQ(json.Text(), "{\n  \"tasks\": [],\n  \"total\": 0\n}\n");
}

// 200 episodes of one series, as a person lists them in an 80- and a 200-column terminal.
TEST(PrintTaskPage, FitsTheTerminalWidthAndKeepsNamesApart) {
  core::TaskPage page;
  core::IDGenerator ids;
  for (int i = 1; i <= 200; ++i) {
    core::Task t = TaskOf(ids.Next(),
                          fmt::format("The Long Running Series - Season 01 - Episode {:03} - "
                                      "Whatever Happens In It.mkv",
                                      i),
                          i % 2 ? core::Status::kWaiting : core::Status::kPaused);
    t.wait_reason = core::WaitReason::kNetwork;
    page.tasks.push_back(std::move(t));
  }
  page.total = 200;
  std::vector<std::string> shown;
  for (const auto& t : page.tasks) shown.push_back(t.id);
  for (int width : {80, 200}) {
    SCOPED_TRACE(width);
    CapturedStream out;
    ASSERT_TRUE(PrintTaskPage(out.get(), page, false,
                              {.width = width, .shown_ids = UniquePrefixes(shown, {}, 4)}));
    std::istringstream lines(out.Text());
    std::set<std::string> names;
    std::string line;
    std::getline(lines, line);
    EXPECT_THAT(line, MatchesRegex("ID +NAME +STATUS +PROGRESS +SIZE +SPEED +ETA"));
    const size_t name_at = line.find("NAME"), status_at = line.find("STATUS");
    for (int row = 0; std::getline(lines, line); ++row) {
      EXPECT_LT(CharCount(line), static_cast<size_t>(width)) << line;
      std::string id = line.substr(0, line.find(' '));
      EXPECT_TRUE(page.tasks[row].id.starts_with(id)) << line;
      EXPECT_GE(id.size(), 4u);
      std::string name = line.substr(name_at, line.find("  ", name_at) - name_at);
      names.insert(name);
      if (width == 200) {
        EXPECT_EQ(name, page.tasks[row].name);
      }
      // The columns after the name stay aligned under their header.
      size_t status = line.find(row % 2 ? "paused " : "waiting (network) ");
      ASSERT_NE(status, std::string::npos) << line;
      EXPECT_EQ(CharCount(line.substr(0, status)), status_at) << line;
    }
    EXPECT_EQ(names.size(), 200u) << "every episode reads apart\n" << out.Text().substr(0, 400);
  }
  // A pipe: whole names, so that 200 episodes of one series read apart there too.
  CapturedStream piped;
  ASSERT_TRUE(PrintTaskPage(piped.get(), page, false));
  EXPECT_THAT(piped.Text(), HasSubstr(page.tasks[0].id + "  " + page.tasks[0].name + "  "));
  for (const auto& task : page.tasks) EXPECT_THAT(piped.Text(), HasSubstr(task.name + "  "));
}

TEST(UniquePrefixes, AsShortAsTheNeighboursAllow) {
  std::vector<std::string> all = {"aaaa1111", "aaaa1122", "aaab0000", "zzzzzzzz", "aaaa1123"};
  auto got = UniquePrefixes({"aaaa1111", "aaaa1122", "aaab0000", "zzzzzzzz", "bbbbbbbb"}, all, 4);
  EXPECT_EQ(got["aaaa1111"], "aaaa111");
  EXPECT_EQ(got["aaaa1122"], "aaaa1122") << "aaaa1123 differs only in the last character";
  EXPECT_EQ(got["aaab0000"], "aaab");
  EXPECT_EQ(got["zzzzzzzz"], "zzzz") << "never shorter than the minimum";
  EXPECT_EQ(got["bbbbbbbb"], "bbbb") << "an id shown but not among all";
  EXPECT_EQ(UniquePrefixes({"aaaa1111"}, {"aaaa1111", "aaaa1111"}, 4)["aaaa1111"], "aaaa");
}

TEST(PrintTaskInfo, LinesOnlyForValuesThatAreThere) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  core::Task t = TaskOf("t1", "file.iso", core::Status::kPaused);
  t.url = "https://user:secret@x.example/file.iso";
  t.created_at = *core::ParseRFC3339("2026-11-09T01:00:00.5Z");
  CapturedStream out;
  ASSERT_TRUE(PrintTaskInfo(out.get(), t));
  std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("ID:          t1\n"));
  EXPECT_THAT(text, HasSubstr("Downloaded:  1.0 KiB (50%)\n"));
  EXPECT_THAT(text, HasSubstr("Priority:    normal\n"));
  EXPECT_THAT(text, HasSubstr("Resumable:   false\n"));
  EXPECT_THAT(text, HasSubstr("Attempts:    0\n"));
  EXPECT_THAT(text, HasSubstr("Created:     2026-11-09T01:00:00Z\n"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  for (const char* absent : {"Speed:", "ETA:", "Connections:", "Mirror:", "Group:", "Tags:",
                             "Warnings:", "Error:", "Scheduled:", "Completed:"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }

  t.status = core::Status::kSeeding;
  t.eta = 125;
  t.tags = {"a", "b"};
  CapturedStream seeding;
  ASSERT_TRUE(PrintTaskInfo(seeding.get(), t));
  EXPECT_THAT(seeding.Text(), HasSubstr("ETA:          2m05s\n"));
  EXPECT_THAT(seeding.Text(), HasSubstr("Connections:  0\n"));
  EXPECT_THAT(seeding.Text(), HasSubstr("Tags:         a, b\n"));
}

TEST(LocalRFC3339, OffsetOrZ) {
  core::Time t = *core::ParseRFC3339("2026-11-09T01:00:00Z");
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  EXPECT_EQ(LocalRFC3339(t), "2026-11-09T02:00:00+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LocalRFC3339(t), "2026-11-09T01:00:00Z");
}

}  // namespace
}  // namespace dovrik::cli
