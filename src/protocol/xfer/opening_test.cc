#include "protocol/xfer/opening.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/http_date.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/xfer/xfer_testing.h"
#include "support/generated_content.h"

namespace dovrik::xfer {
namespace {

using testing::FakeServer;
using testing::PlainFactory;
using testing::RecordingReporter;

core::Job FullJob(std::shared_ptr<RecordingReporter> report) {
  core::Job job;
  job.task.id = "t1";
  job.env.http = std::make_shared<PlainFactory>();
  job.report = std::move(report);
  return job;
}

TEST(Opening, BeginRunWantsIdFactoryAndReporter) {
  struct Case {
    const char* name;
    void (*change)(core::Job&);
  };
  for (const Case& c : {
           Case{"no task id", [](core::Job& j) { j.task.id.clear(); }},
           Case{"no factory", [](core::Job& j) { j.env.http = nullptr; }},
           Case{"no reporter", [](core::Job& j) { j.report = nullptr; }},
       }) {
    SCOPED_TRACE(c.name);
    auto report = std::make_shared<RecordingReporter>();
    core::Job job = FullJob(report);
    c.change(job);
    auto begun = BeginRun(job, "sftp");
    ASSERT_FALSE(begun);
    auto te = core::AsTaskError(begun.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kInternal);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, "sftp: incomplete job");
    EXPECT_TRUE(report->Phases().empty());
  }
  auto report = std::make_shared<RecordingReporter>();
  EXPECT_TRUE(BeginRun(FullJob(report), "ftp"));
  EXPECT_EQ(report->Phases(), std::vector<std::string>{"connecting"});
}

// The name and time of the remote file reach the task, and the part file is named after the
// task's own name when it has one, else after the remote file.
TEST(Opening, RunOpenedReportsTheFileAndNamesThePart) {
  constexpr int64_t kSize = 300'000;
  const core::Time mtime{std::chrono::seconds(1'700'000'000)};
  struct Case {
    const char* name;
    std::string remote_name;
    std::string task_name;
    core::Time mtime;
    std::string reported;  // the name told to the task; "" for none
    std::string part;
  };
  for (const Case& c : {
           Case{"remote name", "big.bin", "", mtime, "big.bin", "big.bin"},
           Case{"task name wins", "big.bin", "mine.bin", core::Time{}, "big.bin", "mine.bin"},
           Case{"root is no name", "/", "mine.bin", mtime, "", "mine.bin"},
           Case{"dot is no name", ".", "mine.bin", mtime, "", "mine.bin"},
       }) {
    SCOPED_TRACE(c.name);
    platform::ScopedTempDir dir{"opening"};
    auto server = std::make_shared<FakeServer>(7, kSize);
    auto report = std::make_shared<RecordingReporter>();
    core::Job job = FullJob(report);
    job.task.name = c.task_name;
    job.temp_dir = dir.Path();
    auto res = RunOpened(core::Context::Background(), job,
                         Opened{.proto = "ftp",
                                .resource = "ftp://example.test/big.bin",
                                .host = "example.test",
                                .name = c.remote_name,
                                .remote = {.size = kSize, .mod_time = c.mtime, .resumable = true},
                                .dial = server->Dialer(),
                                .default_connections = 2,
                                .meta = {{"tls", "none"}}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(report->NameSeen(), c.reported);
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), c.part);
    EXPECT_EQ(testsupport::FileSHA256(res->files[0]).value_or(""),
              testsupport::GeneratedSHA256(7, 0, kSize));
    EXPECT_EQ(res->meta["tls"], "none");
    if (c.mtime == core::Time{}) {
      EXPECT_FALSE(res->meta.contains("lastModified"));
      EXPECT_FALSE(report->MetaSeen().contains("lastModified"));
    } else {
      EXPECT_EQ(res->meta["lastModified"], core::FormatHTTPDate(c.mtime));
      EXPECT_EQ(report->MetaSeen()["lastModified"], core::FormatHTTPDate(c.mtime));
    }
  }
}

}  // namespace
}  // namespace dovrik::xfer
