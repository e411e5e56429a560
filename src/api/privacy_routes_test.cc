/*
 * Tests the file helpers directly on temporary folders, then the two privacy routes through a
 * running server. The route tests use one setup without a store and one with a store, since the
 * summary and the clearing steps depend on it. Key lists are compared as ordered vectors, so an
 * added, missing or moved key fails a test.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/engine_server_testing.h"
#include "api/privacy_files.h"
#include "api/server_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/scoped_temp_dir.h"
#include "store/store.h"

namespace dovrik::api {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. The stream is a temporary that closes at the end of the
// statement, so the full size is on disk when the next line runs.
void WriteBytes(const fs::path& path, size_t n) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// One file for each case: live log, stamped backup, compressed backup, date without a time,
// subfolder and link.
TEST(PrivacyFiles, ClearingTheLogFolderDeletesBackupsAndEmptiesLiveLogs) {
  platform::ScopedTempDir tmp("dovrik-privacy");
  fs::path logs = tmp.Path("logs");
  WriteBytes(logs / "dovrik.log", 100);
  WriteBytes(logs / "dovrik-2026-01-02T03-04-05.678.log", 50);
  WriteBytes(logs / "dovrik.log.1.gz", 30);
  WriteBytes(logs / "dovrik-2026-01-02.log", 20);  // no time stamp of the writer: emptied
  WriteBytes(logs / "sub" / "inner.log", 10);
  // The link dangles until the next line writes its target. By the time of the call it leads to 40
  // bytes, so following it would show as a changed size.
  fs::create_symlink(tmp.Path("outside.txt"), logs / "link.log");
  WriteBytes(tmp.Path("outside.txt"), 40);

  EXPECT_TRUE(ClearLogFiles(logs.string()));
  EXPECT_EQ(fs::file_size(logs / "dovrik.log"), 0u);
  EXPECT_FALSE(fs::exists(logs / "dovrik-2026-01-02T03-04-05.678.log"));
  EXPECT_FALSE(fs::exists(logs / "dovrik.log.1.gz"));
  EXPECT_EQ(fs::file_size(logs / "dovrik-2026-01-02.log"), 0u);
  EXPECT_EQ(fs::file_size(logs / "sub" / "inner.log"), 10u) << "no recursion";
  EXPECT_EQ(fs::file_size(tmp.Path("outside.txt")), 40u) << "a link is not followed";
  // With a missing or empty folder there is nothing to clear, which counts as success.
  EXPECT_TRUE(ClearLogFiles(tmp.Path("missing")));
  EXPECT_TRUE(ClearLogFiles(""));
}

// Only "a" and "d/b" may count, giving 10 + 20 = 30 bytes in 2 files.
TEST(PrivacyFiles, DirUsageCountsRegularFilesWithoutFollowingLinks) {
  platform::ScopedTempDir tmp("dovrik-privacy");
  fs::path root = tmp.Path("trash");
  WriteBytes(root / "a", 10);
  WriteBytes(root / "d" / "b", 20);
  WriteBytes(tmp.Path("big"), 1000);
  fs::create_symlink(tmp.Path("big"), root / "file-link");
  // This link leads to the parent of root, so following it would count the 1000-byte file and come
  // back to root again.
  fs::create_directory_symlink(tmp.Path(""), root / "dir-link");
  DirUsageTotals all = DirUsage(root.string());
  EXPECT_EQ(all.bytes, 30);
  EXPECT_EQ(all.files, 2);
  DirUsageTotals missing = DirUsage(tmp.Path("none"));
  EXPECT_EQ(missing.bytes + missing.files, 0);
  // Every entry counts towards the cap, folders and links too.
  for (int i = 0; i < 10; ++i) WriteBytes(tmp.Path("many") + "/f" + std::to_string(i), 1);
  // The folder holds ten files of one byte. With a cap of 4, the fifth entry ends the walk after
  // four were counted; the default cap lets all ten through.
  EXPECT_EQ(DirUsage(tmp.Path("many"), 4).files, 4);
  EXPECT_EQ(DirUsage(tmp.Path("many")).files, 10);
}

// Without a store the counts and database keys must be missing, not zero. "tasks" is missing too,
// as the listing gives no page in this setup.
TEST(PrivacyRoutes, TheSummaryWithoutAStoreHasOnlyWhatIsKnown) {
  ServerHome h;
  FetchResult got = h.Call("GET", "/api/v1/privacy/data");
  ASSERT_EQ(got.status, 200) << got.body;
  core::Json body = core::Json::parse(got.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"remoteSessions", "trashSize", "trashFiles",
                                            "logsSize", "logFiles", "paths"}));
  EXPECT_EQ(body["paths"]["trash"], (fs::path(h.home.paths.data) / "trash").string());
  EXPECT_FALSE(body["paths"].contains("database"));
}

// Runs each test against a fresh server that has a store, with helpers to fill the engine log and
// read the database size.
class PrivacyStore : public ::testing::Test {
 protected:
  // Each line has 4000 characters, so a modest number of lines makes the database grow visibly. A
  // failed assertion here returns from the helper only, not from the test that called it.
  void AddEngineLogs(int n) {
    std::vector<core::LogEntry> lines;
    for (int i = 0; i < n; ++i) {
      lines.push_back({.level = "info", .message = std::string(4000, 'a' + i % 26)});
    }
    ASSERT_TRUE(h.home.store->Logs().AppendLogs(core::Context::Background(), lines));
  }
  int64_t DatabaseSize() { return h.home.store->Maintenance().DiskUsage().value(); }

  EngineServerHome h;
};

// Three log lines and a 7-byte trash file give values that can be checked exactly. The key list
// also shows that "credentials" is left out in this setup.
TEST_F(PrivacyStore, TheSummaryCountsTheStore) {
  AddEngineLogs(3);
  WriteBytes(fs::path(h.home.paths.data) / "trash" / "x", 7);
  FetchResult got = h.Call("GET", "/api/v1/privacy/data");
  ASSERT_EQ(got.status, 200) << got.body;
  core::Json body = core::Json::parse(got.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tasks", "historyRecords", "tasksWithSessionData", "taskLogLines",
                      "engineLogLines", "networkErrors", "statsDays", "remoteSessions",
                      "databaseSize", "trashItems", "trashSize", "trashFiles", "logsSize",
                      "logFiles", "paths"}));
  EXPECT_EQ(body["engineLogLines"], 3);
  EXPECT_EQ(body["trashSize"], 7);
  EXPECT_EQ(body["trashFiles"], 1);
  // The size depends on the database's own layout, so the test only asks for more than zero.
  EXPECT_GT(body["databaseSize"].get<int64_t>(), 0);
  EXPECT_EQ(body["paths"]["database"], h.home.store->Path());
}

// 3000 lines of 4000 characters are about 12 MB. Deleted rows alone would leave the file near that
// size, so falling below a quarter shows that the compaction ran.
TEST_F(PrivacyStore, ClearingLogsAndHistoryLeavesTheDatabaseCompacted) {
  AddEngineLogs(3000);
  int64_t before = DatabaseSize();
  FetchResult cleared = h.Call("POST", "/api/v1/privacy/clear", R"({"history":true,"logs":true})");
  ASSERT_EQ(cleared.status, 204) << cleared.body;
  auto counts = h.home.store->Maintenance().Counts(core::Context::Background()).value();
  EXPECT_EQ(counts.engine_log_lines, 0);
  EXPECT_LT(DatabaseSize(), before / 4) << "compacted, not just emptied";
  // The line is written only when no step failed, so one entry confirms a complete run.
  EXPECT_EQ(h.home.LogCount("api: private data cleared"), 1u);
}

// A misspelt category must be refused, or a caller would believe something was erased. A missing
// body is an error as well, while an empty object is valid and erases nothing.
TEST_F(PrivacyStore, BodiesAreStrict) {
  FetchResult unknown = h.Call("POST", "/api/v1/privacy/clear", R"({"everything":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("unknown field"), std::string::npos) << unknown.body;
  EXPECT_EQ(h.Call("POST", "/api/v1/privacy/clear").status, 400);
  EXPECT_EQ(h.Call("POST", "/api/v1/privacy/clear", "{}").status, 204);
}

// The injected purge fails and the credentials step fails too, with the logs step between them
// succeeding. The answer must be the 409 of the purge, the first failure in step order.
TEST(PrivacyClearOrder, TheFirstFailureIsAnsweredAfterEveryStepRan) {
  Options options;
  options.purge_history = [](const core::Context&, core::Time) -> core::Result<int64_t> {
    return core::Fail(core::Annotate(core::ErrConflict, "purge refused"));
  };
  EngineServerHome h(options);
  std::vector<core::LogEntry> lines = {{.level = "info", .message = "one"}};
  ASSERT_TRUE(h.home.store->Logs().AppendLogs(core::Context::Background(), lines));
  FetchResult got = h.Call("POST", "/api/v1/privacy/clear",
                           R"({"history":true,"logs":true,"credentials":true})");
  EXPECT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(core::Json::parse(got.body)["message"], "history: conflict: purge refused");
  // Reads the store itself, because the answer tells only about the failed step.
  EXPECT_EQ(h.home.store->Maintenance().Counts(core::Context::Background())->engine_log_lines, 0)
      << "the logs were cleared all the same";

  // Asked for alone, the credentials step shows the failure that the purge error hid in the
  // request above.
  FetchResult only_credentials =
      h.Call("POST", "/api/v1/privacy/clear", R"({"credentials":true})");
  EXPECT_EQ(only_credentials.status, 501);
  EXPECT_EQ(core::Json::parse(only_credentials.body)["message"],
            "credentials: feature not available: credential storage");
}

}  // namespace
}  // namespace dovrik::api
