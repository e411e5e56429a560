// `dovrik get` as a user runs it: the real executable against the loopback test server, with
// Ctrl-C sent as a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/dovrik_process.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;

// A dovrik process with its streams in files.
class GetProcess : public testsupport::DovrikProcess {
 public:
  GetProcess(const std::string& home, std::vector<std::string> args)
      : DovrikProcess(testsupport::DovrikExe(), home, std::move(args)) {}
};

class DovrikGet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    // The settings folder under --home; no proxy between the test and its loopback server;
    // failures fail fast.
    const std::string config = home_.Path() + "/config";
    ASSERT_TRUE(platform::MakeDirs(config));
    ASSERT_TRUE(platform::WriteFileAtomic(config + "/settings.json",
                                          R"({"network": {"proxy": {"mode": "none"}},
             "downloads": {"retry": {"maxRetries": 1, "taskRetries": 0, "baseDelayMs": 100,
                                     "maxDelayMs": 200}}})", 0600));
    dir_ = home_.Path() + "/dl";
  }
  int64_t Sent(const std::string& path) {
    int64_t sent = 0;
    for (const auto& e : srv_->Log(path)) sent += e.bytes_sent;
    return sent;
  }

  platform::ScopedTempDir home_{"dovrik-get"};
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  std::string dir_;
};

TEST_F(DovrikGet, CtrlCKeepsTheStateAndTheSameCommandResumes) {
  constexpr int64_t kSize = 16 << 20;
  ASSERT_FALSE(srv_->SetRoute({{"path", "/file.iso"},
                               {"generate", {{"seed", 9}, {"size", kSize}}},
                               {"etag", "\"e1\""}}));
  const std::vector<std::string> args = {"get", srv_->Url("/file.iso"), "--dir", dir_};
  {
    // Slow enough that the refused second get, a sanitized process started on a loaded machine,
    // ends long before the first could finish (64 s at this rate).
    std::vector<std::string> slow = args;
    slow.insert(slow.end(), {"--speed-limit", "256K"});
    GetProcess first(home_.Path(), slow);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent("/file.iso") > (1 << 20); },
                                       std::chrono::seconds(60)));
    // Another get of the same URL into the same folder is refused at once.
    GetProcess second(home_.Path(), args);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Err(), "dovrik: another \"dovrik get\" is already downloading this URL into " +
                                dir_ + "\n");
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 130) << first.Err();
    EXPECT_NE(first.Err().find("Interrupted at "), std::string::npos) << first.Err();
    EXPECT_EQ(first.Out(), "");
  }
  EXPECT_FALSE(fs::is_empty(home_.Path() + "/cache/get"));

  ASSERT_FALSE(srv_->ClearLog());
  // Without --speed-limit, the limit of the first run goes.
  GetProcess again(home_.Path(), args);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_EQ(again.Out(), dir_ + "/file.iso\n");
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/file.iso"), testsupport::GeneratedSHA256(9, 0, kSize));
  bool ranged = false;
  for (const auto& e : srv_->Log("/file.iso")) {
    ranged |= !e.range.empty() && !e.range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(ranged) << "the second run did not continue from the saved bytes";
  EXPECT_TRUE(fs::is_empty(home_.Path() + "/cache/get"));
}

// A server that sends no ranges cannot resume: the interrupted run says that the same command
// starts over, and the next run says so as it does.
TEST_F(DovrikGet, CtrlCOnAServerThatCannotResumeSaysTheNextRunStartsOver) {
  constexpr int64_t kSize = 8 << 20;
  ASSERT_FALSE(srv_->SetRoute({{"path", "/plain.iso"},
                               {"generate", {{"seed", 3}, {"size", kSize}}},
                               {"ranges", false},
                               {"rate", 512 << 10}}));
  const std::vector<std::string> args = {"get", srv_->Url("/plain.iso"), "--dir", dir_};
  {
    GetProcess first(home_.Path(), args);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent("/plain.iso") > (1 << 20); },
                                       std::chrono::seconds(60)));
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 130) << first.Err();
    EXPECT_THAT(first.Err(),
                ::testing::ContainsRegex(
                    "Interrupted at [0-9]+% \\([0-9.]+ [KM]iB\\): the server cannot resume this "
                    "download, so the same command run again starts it over.\n$"));
    EXPECT_THAT(first.Err(), ::testing::Not(::testing::HasSubstr("to resume")));
  }
  ASSERT_FALSE(srv_->ClearLog());
  ASSERT_FALSE(srv_->SetRoute({{"path", "/plain.iso"},
                               {"generate", {{"seed", 3}, {"size", kSize}}},
                               {"ranges", false}}));
  GetProcess again(home_.Path(), args);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_TRUE(again.Err().starts_with("The server cannot resume this download: starting over.\n"))
      << again.Err();
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/plain.iso"), testsupport::GeneratedSHA256(3, 0, kSize));
  EXPECT_GE(Sent("/plain.iso"), kSize) << "the second run sent for the whole file";
}

TEST_F(DovrikGet, RefusalsAndFailuresEndWithTheirStatus) {
  ASSERT_FALSE(srv_->SetRoute({{"path", "/missing"}, {"status", 404}}));
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } rows[] = {
      {{"get", "ftp://127.0.0.1/x"}, 2,
       "dovrik: url: scheme \"ftp\" is not allowed (dovrik get downloads http and https URLs; "
       "use \"dovrik add\" for the other protocols)\n"},
      {{"get", srv_->Url("/missing"), "--dir", dir_}, 1, "dovrik: download failed: "},
      {{"get", srv_->Url("/missing"), "-q", "-v"}, 2,
       "dovrik: --quiet and --verbose cannot be combined\n"},
      // Nothing listens on port 9 of loopback: nothing came, so no progress is kept.
      {{"get", "http://127.0.0.1:9/x", "--dir", dir_}, 1, "dovrik: download failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    GetProcess p(home_.Path(), row.args);
    EXPECT_EQ(p.Wait(), row.code) << p.Err();
    // A task held for a while (low disk space, say) prints its progress lines first.
    EXPECT_NE(("\n" + p.Err()).find("\n" + row.err_start), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "");
    if (row.code == 1) {
      EXPECT_THAT(p.Err(), ::testing::Not(::testing::HasSubstr("progress is kept"))) << p.Err();
    }
  }
  GetProcess refused(home_.Path(), {"get", "http://127.0.0.1:9/x", "--dir", dir_});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(refused.Err().ends_with("\nRun the same command again to retry.\n")) << refused.Err();
}

// A download the disk's reserve leaves no room for says what it needs and which setting keeps the
// rest, and ends instead of waiting for space that nothing here will free.
TEST_F(DovrikGet, TheDiskReserveIsNamedAndEndsTheDownload) {
  ASSERT_FALSE(srv_->SetRoute({{"path", "/small.bin"}, {"body", std::string(1024, 'x')}}));
  ASSERT_TRUE(platform::WriteFileAtomic(home_.Path() + "/config/settings.json",
                                        R"({"network": {"proxy": {"mode": "none"}},
                                            "downloads": {"minFreeDiskMb": 1099511627776}})",
                                        0600));
  GetProcess p(home_.Path(), {"get", srv_->Url("/small.bin"), "--dir", dir_});
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  // The size is not known yet when the space is first checked: only the reserve is asked for.
  EXPECT_THAT(p.Err(), ::testing::MatchesRegex(
                           "dovrik: download failed: not enough free disk space in " + dir_ +
                           ": the setting downloads.minFreeDiskMb keeps 1.0 EiB free, but [0-9.]+ "
                           "[KMGT]iB are free \\(lower the setting to use more of the disk\\)\n"
                           "Run the same command again once there is room on the disk.\n"));
  EXPECT_EQ(p.Out(), "");
}

// A server that answers one request at a time and refuses any other at once (503): `--connections
// 1` keeps to one connection, while the adaptive count (first evaluated after 2 s) would add more.
TEST_F(DovrikGet, OneConnectionAskedIsOneConnection) {
  constexpr int64_t kSize = 5 << 20;
  ASSERT_FALSE(srv_->SetRoute({{"path", "/one.bin"},
                               {"generate", {{"seed", 9}, {"size", kSize}}},
                               {"rate", 1 << 20},
                               {"max_concurrent", 1}}));
  GetProcess p(home_.Path(), {"get", srv_->Url("/one.bin"), "--dir", dir_, "--connections", "1"});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/one.bin"), testsupport::GeneratedSHA256(9, 0, kSize));
  for (const auto& e : srv_->Log("/one.bin")) {
    SCOPED_TRACE(e.range);
    EXPECT_NE(e.status, 503) << "a second connection while one was asked for";
  }
}

// A server that cuts every answer after half its body: the progress line says what happens
// ("retrying in N s: <error>") instead of freezing, and the run ends, failed, within the retry
// budget of the settings: two runs (the first and one task retry) of one request and two retries.
TEST_F(DovrikGet, AServerCuttingEveryAnswerIsRetriedInViewThenGivenUp) {
  ASSERT_FALSE(srv_->SetRoute({{"path", "/half.bin"},
                               {"generate", {{"seed", 5}, {"size", 1 << 20}}},
                               {"truncate_half", true}}));
  // Waits of 1 to 4 s per retry and 4 s between the runs: a plain progress line (every 5 s) falls
  // into one of them.
  ASSERT_TRUE(platform::WriteFileAtomic(home_.Path() + "/config/settings.json",
                                        R"({"network": {"proxy": {"mode": "none"}},
             "downloads": {"retry": {"maxRetries": 2, "taskRetries": 1, "baseDelayMs": 4000,
                                     "maxDelayMs": 8000}}})",
                                        0600));
  GetProcess p(home_.Path(), {"get", srv_->Url("/half.bin"), "--dir", dir_, "--connections", "1"});
  auto code = p.WaitFor(std::chrono::minutes(2));
  ASSERT_TRUE(code) << p.Err();
  EXPECT_EQ(*code, 1) << p.Err();
  EXPECT_THAT(p.Err(), ::testing::ContainsRegex(
                           "half\\.bin: [0-9]+% .*, retrying in [0-9]+ s: network: connection "
                           "closed after [0-9]+ of [0-9]+ bytes\n"));
  EXPECT_THAT(p.Err(), ::testing::HasSubstr("dovrik: download failed: network: connection closed"));
  int ranged = 0;
  for (const auto& e : srv_->Log("/half.bin"))
    ranged += e.method == "GET" && e.range != "bytes=0-0";
  EXPECT_EQ(ranged, 2 * 3) << p.Err();
}

}  // namespace
}  // namespace dovrik
