#include "cli/task_output.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/stream_testing.h"
#include "core/timefmt.h"

namespace dovrik::cli {
namespace {

using ::testing::HasSubstr;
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

TEST(PrintTaskPage, AlignedRowsTruncatedNamesAndTheClosingLine) {
  core::Task waiting = TaskOf("t1", std::string(48, 'a'), core::Status::kWaiting);
  waiting.wait_reason = core::WaitReason::kNetwork;
  core::Task paused = TaskOf("task-0002", std::string(49, 'b'), core::Status::kPaused);
  paused.eta = 30;
  core::Task active = TaskOf("t3", "c", core::Status::kActive);
  active.eta = -1;
  active.speed = 2048;
  CapturedStream out;
  ASSERT_FALSE(PrintTaskPage(out.get(), {.tasks = {waiting, paused, active}, .total = 5}, false));
  EXPECT_EQ(out.Text(),
            "ID         NAME                                              STATUS             "
            "PROGRESS  SIZE     SPEED      ETA\n"
            "t1         " +
                std::string(48, 'a') +
                "  waiting (network)  50%       2.0 KiB  -          -\n"
                "task-0002  " +
                std::string(47, 'b') +
                "…  paused             50%       2.0 KiB  -          -\n"
                "t3         c                                                 active             "
                "50%       2.0 KiB  2.0 KiB/s  -\n"
                "3 of 5 tasks (use --limit to see more).\n");

  CapturedStream none, json;
  ASSERT_FALSE(PrintTaskPage(none.get(), {}, false));
  EXPECT_EQ(none.Text(), "No tasks.\n");
  ASSERT_FALSE(PrintTaskPage(json.get(), {}, true));
  EXPECT_EQ(json.Text(), "{\n  \"tasks\": [],\n  \"total\": 0\n}\n");
}

TEST(PrintTaskInfo, LinesOnlyForValuesThatAreThere) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  core::Task t = TaskOf("t1", "file.iso", core::Status::kPaused);
  t.url = "https://user:secret@x.example/file.iso";
  t.created_at = *core::ParseRFC3339("2026-11-09T01:00:00.5Z");
  CapturedStream out;
  ASSERT_FALSE(PrintTaskInfo(out.get(), t));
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
  ASSERT_FALSE(PrintTaskInfo(seeding.get(), t));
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
