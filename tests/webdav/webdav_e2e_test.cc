// WebDAV downloads from lighttpd's mod_webdav as a user meets them: a run killed with SIGKILL
// resumes from its saved state, and a download through the engine keeps the password written in
// the URL out of everything it stores, logs and publishes.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/webdav/downloader.h"
#include "segfile/resume_state.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using namespace std::chrono_literals;

// Only letters, digits and hyphens, so it stands in a URL without percent-encoding and a plain
// byte search finds it there.
constexpr std::string_view kPassword = "url-pass-Vb27";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under dir whose bytes hold needle.
std::vector<std::string> FilesHolding(const std::string& dir, std::string_view needle) {
  // Errors go to ec instead of being thrown; one ends the walk with what was found so far, and a
  // missing dir gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (FileText(it->path().string()).find(needle) != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// The resume state file in dir, empty while there is none.
std::string StateFile(const std::string& dir) {
  // This is polled while the child may not have created dir yet, so a missing folder must read as
  // "no state file" and not throw. Only the top level of dir is searched.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().string().ends_with(".state.json")) return it->path().string();
  }
  return "";
}

// A Digest-protected folder on lighttpd's WebDAV, over plain http.
struct DigestDav {
  // Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop when it fails. The content comes from seed 17, which the tests use again for the expected
  // hash.
  void Start(int64_t size, int kbytes_per_second) {
    std::filesystem::create_directories(root.Path() + "/private");
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/private/f.bin", 17, size));
    auto started = testsupport::Lighttpd::Start(
        {.root = root.Path(),
         .digest = {{.path = "/private/", .realm = "R", .algorithm = "SHA-256",
                     .user = "alice", .password = std::string(kPassword)}},
         .webdav = true,
         .kbytes_per_second = kbytes_per_second});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    lt = std::move(*started);
    url = "webdav://alice:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(lt->Port()) +
          "/private/f.bin";
  }
  // Declared before lt so that it is destroyed after it: the server object goes before the folder
  // it serves.
  platform::ScopedTempDir root;
  std::unique_ptr<testsupport::Lighttpd> lt;
  std::string url;
};

TEST(WebDAVResume, KilledRunResumesFromItsSavedState) {
  constexpr int64_t kSize = 16 << 20;
  DigestDav dav;
  // 4 connections at 1 MB/s each: the kill lands mid-way.
  ASSERT_NO_FATAL_FAILURE(dav.Start(kSize, 1024));
  platform::ScopedTempDir tmp;
  const std::string temp_dir = tmp.Path() + "/task1";

  // The task id and temp dir are the ones the second run uses below, which is how that run finds
  // the state left here.
  auto child = testsupport::ChildProcess::Start(
      {.argv = {testsupport::BuildPath(DOVRIK_WEBDAV_CHILD), dav.url, temp_dir, "task1", "4"}});
  ASSERT_TRUE(child) << child.error().Message();
  int64_t saved = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::string control = StateFile(temp_dir);
        if (control.empty()) return false;
        // A state file that cannot be loaded leaves saved at its last value, and the poll goes on.
        if (auto st = segfile::LoadControlFile(control)) saved = st->Downloaded();
        // 2 MiB of 16: at about 4 MB/s in all, this is reached after roughly half a second, with
        // seconds of download still to go.
        return saved >= (2 << 20);
      },
      30s))
      << "no checkpoint with progress appeared";
  ::kill(child->Pid(), SIGKILL);
  // SIGKILL cannot be caught, so the child had no chance to save on its way out: what is on disk
  // is what it had written while running.
  child->Stop();
  // With the whole file saved there would be nothing left to resume.
  ASSERT_LT(saved, kSize);
  // The state and the part files left by the killed run hold no password.
  EXPECT_EQ(FilesHolding(temp_dir, kPassword), std::vector<std::string>{});

  httpdl::testing::LoopbackStack stack;
  // The same minimum segment size as in the child.
  stack.Change([](core::Settings& s) { s.downloads.min_segment_size = 1 << 20; });
  auto report = std::make_shared<testsupport::RecordingReporter>();
  core::Job job;
  job.task.id = "task1";
  job.task.url = dav.url;
  job.task.options.connections = 4;
  job.env = stack.env();
  job.dir = temp_dir + "/out";
  job.temp_dir = temp_dir;
  job.report = report;
  webdav::Downloader d{webdav::Options{.http = httpdl::New()}};
  auto got = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  // The hash below would also match after a full download from zero; this line shows that the
  // saved state was used.
  EXPECT_TRUE(report->Logged("resuming"));
  EXPECT_EQ(*testsupport::FileSHA256(got->files.at(0)), testsupport::GeneratedSHA256(17, 0, kSize));
}

// Runs one download to its end with the password in the URL, then searches for it in the task as
// the API gives it, the events, the log lines, the data folder and the download folder.
TEST(WebDAVEngine, URLPasswordStaysOutOfTheStoreLogsAndEvents) {
  constexpr int64_t kSize = 3 << 20;
  DigestDav dav;
  ASSERT_NO_FATAL_FAILURE(dav.Start(kSize, 0));

  engine::EngineHome home;
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.network.proxy.mode = "none";
    s.downloads.auto_start = true;
    // The server speaks plain http, and the URL carries credentials.
    s.security.require_https_for_credentials = false;
    return {};
  }));
  // Holds a plain pointer into home, which is declared earlier and so outlives the engine.
  // Settings are read anew on each call.
  auto settings = [m = home.settings.get()] { return std::make_shared<const core::Settings>(m->Get()); };
  core::Env env{.data_dir = home.paths.data, .version = "test"};
  env.settings = settings;
  env.http = netx::NewFactory(
      {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
  auto http = httpdl::New();
  auto e = home.NewEngine({.env = env, .http = http});
  // The WebDAV downloader shares the HTTP downloader given to the engine.
  e->Hooks().RegisterDownloader(std::make_shared<webdav::Downloader>(webdav::Options{.http = http}));
  ASSERT_TRUE(e->Start(core::Context::Background()));
  // Subscribed before the task is added, so that the events of adding it are searched too.
  auto sub = e->Status().Events().Subscribe(65536);

  core::AddRequest req;
  req.url = dav.url;
  req.start = true;
  auto added = e->Tasks().AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();
  core::Task done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = e->Tasks().GetTask(added->id);
        if (!t) return false;
        done = *t;
        // A failed task ends the wait as well, so the check below reports its error at once
        // instead of after 60 seconds.
        return done.status == core::Status::kCompleted || done.status == core::Status::kFailed;
      },
      60s));
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(*testsupport::FileSHA256(done.files.at(0)), testsupport::GeneratedSHA256(17, 0, kSize));

  // API answers, events and the engine log.
  EXPECT_EQ(core::ToJson(done).dump().find(kPassword), std::string::npos);
  EXPECT_EQ(core::ToJson(*added).dump().find(kPassword), std::string::npos);
  size_t events = 0;
  // Takes what is already queued without waiting for more; the task has finished by now.
  while (auto ev = sub.events->TryReceive()) {
    ++events;
    EXPECT_EQ(core::ToJson(**ev).dump().find(kPassword), std::string::npos) << (*ev)->type;
  }
  // Without this, a subscription that delivered nothing would pass the search.
  EXPECT_GT(events, 0u);
  sub.cancel();
  for (const auto& line : home.writer->Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  // The engine is closed and then the store released before the files are read, so the search sees
  // what they left on disk at the end.
  EXPECT_TRUE(e->Close());
  home.store.reset();
  // The store's files (database, journal) and whatever else the data folder holds.
  EXPECT_EQ(FilesHolding(home.paths.data, kPassword), std::vector<std::string>{});
  // The counterpart of the search above: the path from the same URL must be found, which shows
  // that an empty result there does not come from a search that reads nothing.
  EXPECT_FALSE(FilesHolding(home.paths.data, "/private/f.bin").empty());  // the task was stored there
  EXPECT_EQ(FilesHolding(done.dir, kPassword), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovrik
