/*
 * Runs RunGet end to end against a local HTTP server and checks what a user would see: exit code,
 * both output streams, the files on disk and whether saved state is left. Interrupts, failures and
 * retries are made by changing the server's route between runs that share the same folders. The
 * server's request log shows what was really fetched. One test opens a session itself, to build a
 * state that a normal run would have cleaned up.
 */
#include "cli/get/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/exit_error.h"
#include "cli/stream_testing.h"
#include "engine/engine.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::get {
namespace {

namespace fs = std::filesystem;
using cli::CapturedStream;

// Each test gets its own temporary home, server and settings. Runs within one test share paths_,
// which is how a later run finds the state of an earlier one.
class RunGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    paths_ = {home_.Path() + "/config", home_.Path() + "/data", home_.Path() + "/cache",
              home_.Path() + "/logs"};
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // No proxy of the machine's environment between the test and its loopback server; failures
    // fail fast.
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.config + "/settings.json",
                                          R"({"network": {"proxy": {"mode": "none"}},
             "downloads": {"retry": {"maxRetries": 1, "taskRetries": 0, "baseDelayMs": 100,
                                     "maxDelayMs": 200}}})", 0600));
  }

  // Puts downloads under the temporary home unless the flags name a place. Otherwise PrepareGet
  // would fall back to the current folder of the test process.
  GetJob Job(const std::string& path, GetFlags flags = {}) {
    if (flags.dir.empty() && flags.output.empty()) flags.dir = home_.Path() + "/downloads";
    auto job = PrepareGet(srv_->Url(path), flags);
    EXPECT_TRUE(job) << job.error().Message();
    return job ? *job : GetJob{};
  }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // Leaves process_ends at its default of false: a completed run with it set would end the whole
  // test program.
  Outcome Run(const GetJob& job, bool json = false,
              const core::Context& ctx = core::Context::Background(),
              const std::function<void()>& on_interrupt = nullptr) {
    CapturedStream out, err;
    core::Result<void> ran =
        RunGet(ctx, job, {.out = out.get(), .err = err.get(), .json = json}, on_interrupt, paths_);
    return {ran ? cli::kExitOK : cli::ExitCode(ran.error()), out.Text(), err.Text()};
  }

  // The get folder itself may remain after a completed run; only something inside it counts as
  // saved state.
  bool StateLeft() const {
    std::error_code ec;
    return fs::exists(paths_.cache + "/get", ec) && !fs::is_empty(paths_.cache + "/get", ec);
  }

  // Declared first and so destroyed last, after the server has gone.
  platform::ScopedTempDir home_{"get-run"};
  config::Paths paths_;
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
};

TEST_F(RunGetTest, ACompletedDownloadPrintsItsPathAndLeavesNoState) {
  // 3 * 1048576 bytes, which the report below must show as "3.0 MiB".
  constexpr int64_t kSize = 3 << 20;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f.bin"}, {"generate", {{"seed", 1}, {"size", kSize}}}}));
  GetJob job = Job("/f.bin");
  Outcome r = Run(job);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, job.dir + "/f.bin\n");
  EXPECT_NE(r.err.find("Downloaded f.bin (3.0 MiB in "), std::string::npos) << r.err;
  EXPECT_EQ(*testsupport::FileSHA256(job.dir + "/f.bin"), testsupport::GeneratedSHA256(1, 0, kSize));
  EXPECT_FALSE(StateLeft());

  // Quiet prints nothing at all; JSON prints only the task.
  Outcome quiet = Run(Job("/f.bin", {.output = job.dir + "/q.bin", .quiet = true}));
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // Both this run and the quiet one use -o with a new name, so neither meets the file saved by the
  // first run.
  Outcome json = Run(Job("/f.bin", {.output = job.dir + "/j.bin"}), true);
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto task = nlohmann::json::parse(json.out);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["name"], "j.bin");
}

TEST_F(RunGetTest, AnInterruptPausesAndTheSameCommandResumesWithARange) {
  constexpr int64_t kSize = 8 << 20;
  // The server is the slower side, so that what it sent has arrived, not waited in buffers.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/big.bin"},
                              {"generate", {{"seed", 2}, {"size", kSize}}},
                              {"etag", "\"v1\""},
                              {"rate", 256 << 10}}));
  GetJob slow = Job("/big.bin", {.speed_limit = "1M", .connections = 2});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Atomic because RunGet calls the hook on the runner thread.
  std::atomic<int> hooks{0};
  Outcome first;
  // The run needs its own thread, since RunGet blocks its caller. The outcome it writes is read
  // only after the join.
  std::thread runner([&] { first = Run(slow, false, ctx, [&] { hooks++; }); });
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        int64_t sent = 0;
        // Summed over the log because two connections split the file between several requests. The
        // interrupt waits for more than 1 MiB of the 8, so there is something to resume.
        for (const auto& e : srv_->Log("/big.bin")) sent += e.bytes_sent;
        return sent > (1 << 20);
      },
      std::chrono::seconds(60)));
  cancel();
  runner.join();
  EXPECT_EQ(first.code, 130) << first.err;
  // The hook must run exactly once for one interrupt.
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_NE(first.err.find("Interrupted at "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(": run the same command again to resume.\n"), std::string::npos)
      << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(StateLeft());
  // The final name must not appear while the file is incomplete.
  EXPECT_FALSE(fs::exists(slow.dir + "/big.bin"));

  // Cleared so that the ranges examined below belong to the second run alone.
  ASSERT_TRUE(srv_->ClearLog());
  // Same seed, size and ETag, so the content is unchanged for the resume; only the rate limit is
  // gone.
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/big.bin"}, {"generate", {{"seed", 2}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  // Without --speed-limit the earlier limit goes; another connection count replaces the first.
  Outcome second = Run(Job("/big.bin", {.connections = 4}), true);
  ASSERT_EQ(second.code, 0) << second.err;
  auto task = nlohmann::json::parse(second.out);
  EXPECT_EQ(task["status"], "completed");
  // The fallback of 0 also covers a limit that the JSON leaves out.
  EXPECT_EQ(task["options"].value("speedLimit", 0), 0);
  EXPECT_EQ(task["options"].value("connections", 0), 4);
  EXPECT_EQ(*testsupport::FileSHA256(slow.dir + "/big.bin"), testsupport::GeneratedSHA256(2, 0, kSize));
  bool resumed = false;
  for (const auto& e : srv_->Log("/big.bin")) {
    // Counts a GET whose range starts beyond the first byte. One open from byte 0 would be a fresh
    // start.
    resumed |= e.method == "GET" && !e.range.empty() && !e.range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(resumed) << "no request continued past the saved bytes";
  EXPECT_FALSE(StateLeft());
}

// A failed run keeps its state; it says to run the command again only where that can help, and
// what that run does with the bytes kept: go on from them, or start over where the server cannot
// resume. It leaves no working folder when it kept no progress.
TEST_F(RunGetTest, AFailedDownloadKeepsItsStateAndSaysHowToRetryWhereThatHelps) {
  constexpr int64_t kSize = 1 << 20;
  // The rows share one download folder, and the later ones leave a working folder in it. The
  // "missing" row expects none, so it has to stay first.
  struct Row {
    const char* name;
    const char* path;
    testsupport::RouteValue route;
    const char* error;
    const char* hint;  // the last line; empty: none
    bool part_file;
  } rows[] = {
      {"missing", "/gone.bin", {{"path", "/gone.bin"}, {"status", 404}}, "404", "", false},
      {"reset before any byte", "/cut.bin",
       {{"path", "/cut.bin"}, {"generate", {{"seed", 4}, {"size", kSize}}}, {"reset_after", 0}},
       "network", "Run the same command again to retry.\n", true},
      {"cut half-way", "/half.bin",
       {{"path", "/half.bin"},
        {"generate", {{"seed", 4}, {"size", kSize}}},
        {"truncate_half", true}},
       "network", "Run the same command again to retry (the progress is kept).\n", true},
      {"cut half-way, no ranges", "/whole.bin",
       {{"path", "/whole.bin"},
        {"generate", {{"seed", 4}, {"size", kSize}}},
        {"truncate_half", true},
        {"ranges", false}},
       "network",
       "Run the same command again to retry: the server cannot resume, so it starts over.\n",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(srv_->SetRoute(row.route));
    GetJob job = Job(row.path);
    Outcome r = Run(job);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("dovrik: download failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    // With a hint, it must be the very end of err. Without one, no part of the advice may appear.
    if (*row.hint != 0) {
      EXPECT_TRUE(r.err.ends_with(row.hint)) << r.err;
    } else {
      EXPECT_EQ(r.err.find("Run the same command"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(StateLeft());
    EXPECT_EQ(fs::exists(job.dir + "/.dovrik"), row.part_file) << "a working folder only to keep";

    // The same job again, now on top of the state kept by the first run. The failure line must
    // still come, and come first, so the notice about starting over must be silent too.
    job.quiet = true;
    Outcome quiet = Run(job);
    EXPECT_EQ(quiet.code, 1);
    EXPECT_TRUE(quiet.err.starts_with("dovrik: download failed: ")) << quiet.err;
    EXPECT_EQ(quiet.err.find("Run the same command"), std::string::npos);
  }
}

// The options of the command line hold for its run: a stored download made with a checksum or an
// output name that this run does not give is started afresh, and a mismatch keeps nothing.
TEST_F(RunGetTest, AStoredDownloadWithOtherResultOptionsStartsAfresh) {
  constexpr int64_t kSize = 1 << 20;
  const std::string good = "sha256:" + testsupport::GeneratedSHA256(5, 0, kSize);
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f.bin"}, {"generate", {{"seed", 5}, {"size", kSize}}}}));
  // Well formed, so PrepareGet accepts it, and the mismatch only shows once the payload has been
  // fetched.
  GetJob wrong = Job("/f.bin", {.checksum = "sha256:" + std::string(64, '0')});
  Outcome mismatch = Run(wrong);
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.err.find("checksum_mismatch"), std::string::npos) << mismatch.err;
  // A mismatch is not retryable, so RetryHint returns nothing.
  EXPECT_EQ(mismatch.err.find("Run the same command"), std::string::npos) << mismatch.err;
  EXPECT_FALSE(fs::exists(wrong.dir + "/.dovrik")) << "the payload that failed goes";
  EXPECT_FALSE(fs::exists(wrong.dir + "/f.bin"));

  // The stored task has a checksum and this job has none, which OtherResult reports as "checksum".
  Outcome plain = Run(Job("/f.bin"));
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.err.find("The earlier download of this URL used another checksum: starting "
                           "afresh.\n"),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(*testsupport::FileSHA256(wrong.dir + "/f.bin"), testsupport::GeneratedSHA256(5, 0, kSize));
  EXPECT_FALSE(StateLeft());
  // Clears the finished file, so that the later check on the name f.bin is not disturbed by it.
  fs::remove(wrong.dir + "/f.bin");

  // An earlier run named its file; this one wants the server's name (and its checksum holds).
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f.bin"}, {"status", 404}}));
  // The 404 makes this run fail on purpose: it leaves a stored task that was named with -o.
  EXPECT_EQ(Run(Job("/f.bin", {.output = wrong.dir + "/a.bin"})).code, 1);
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f.bin"}, {"generate", {{"seed", 5}, {"size", kSize}}}}));
  // Differs from the stored task in two ways, but only the name forces a fresh start. A checksum
  // that is merely added could have been patched in.
  Outcome named = Run(Job("/f.bin", {.checksum = good}));
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.err.find("used another output name: starting afresh"), std::string::npos)
      << named.err;
  EXPECT_EQ(named.out, wrong.dir + "/f.bin\n");
  // The name from the abandoned run must not turn up on disk.
  EXPECT_FALSE(fs::exists(wrong.dir + "/a.bin"));
  EXPECT_FALSE(StateLeft());
}

// The credentials are right, so the 401 can only come from the header being held back. The message
// has to say so, or the user would suspect the password.
TEST_F(RunGetTest, ALoginHeaderWithheldOverPlainHTTPIsNamedInTheFailure) {
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/private.bin"},
                      {"body", "private"},
                      {"auth", {{"scheme", "basic"}, {"user", "alice"}, {"password", "pw"}}}}));
  // alice:pw, which the server would accept.
  GetJob job = Job("/private.bin", {.headers = {"Authorization: Basic YWxpY2U6cHc="}});
  Outcome r = Run(job);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the Authorization header was not sent over plain HTTP "
                       "(security.requireHttpsForCredentials)"),
            std::string::npos)
      << r.err;
  // Looks at each logged request, so a retry that did send the header would be caught as well.
  for (const auto& seen : srv_->Log("/private.bin")) EXPECT_FALSE(seen.HasHeader("Authorization"));
}

TEST_F(RunGetTest, AStoredCompletedTaskIsAlreadyDownloadedUnlessItsFileIsGone) {
  constexpr int64_t kSize = 1 << 20;
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/done.bin"}, {"generate", {{"seed", 3}, {"size", kSize}}}}));
  GetJob job = Job("/done.bin");
  ASSERT_TRUE(platform::MakeDirs(job.dir));
  // A run that completed but ended before its state was removed.
  auto complete_and_keep = [&] {
    auto s = OpenGetSession(paths_, job, core::Logger());
    ASSERT_TRUE(s) << s.error().Message();
    auto t = StartTask(core::Context::Background(), **s, job);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          auto now = (*s)->Engine().Tasks().GetTask(t->id);
          return now && now->status == core::Status::kCompleted;
        },
        std::chrono::seconds(60)));
    (*s)->Close(false);
  };

  complete_and_keep();
  // Counted before the second run, so that an equal count afterwards proves no request was made.
  const size_t requests = srv_->Log("/done.bin").size();
  Outcome again = Run(job);
  ASSERT_EQ(again.code, 0) << again.err;
  // Compared whole: no progress and no other notice may appear when nothing is transferred.
  EXPECT_EQ(again.err, "Already downloaded: done.bin\n");
  EXPECT_EQ(again.out, job.dir + "/done.bin\n");
  EXPECT_FALSE(StateLeft());
  EXPECT_EQ(srv_->Log("/done.bin").size(), requests) << "nothing is downloaded again";

  fs::remove(job.dir + "/done.bin");
  // The run above removed the state when it finished, so this downloads the file anew and stores a
  // completed task again.
  complete_and_keep();
  // Makes sure the file was there, so that its absence in the next run is due to the removal
  // below.
  ASSERT_TRUE(fs::exists(job.dir + "/done.bin"));
  fs::remove(job.dir + "/done.bin");
  Outcome restarted = Run(job);
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  // Searched for rather than compared whole, because a notice that the file is gone comes before
  // it.
  EXPECT_NE(restarted.err.find("Downloaded done.bin (1.0 MiB in "), std::string::npos) << restarted.err;
  EXPECT_EQ(*testsupport::FileSHA256(job.dir + "/done.bin"), testsupport::GeneratedSHA256(3, 0, kSize));
  EXPECT_FALSE(StateLeft());
}

}  // namespace
}  // namespace dovrik::get
