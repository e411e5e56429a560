// A whole download through the engine with the real HTTP downloader against the loopback test
// server: added, scheduled, transferred, completed and placed under its name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_testing.h"
#include "integrity/file_digest.h"
#include "platform/fs.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

class DownloadHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      return {};
    }));
    e_ = home_.NewEngine({.env = home_.HTTPEnv()});
    ASSERT_TRUE(e_->Start(core::Context::Background()));
  }
  void TearDown() override {
    if (e_) {
      EXPECT_TRUE(e_->Close());
    }
  }

  // Waits until the task completed, failed or (with paused) paused; its last state.
  core::Task Settled(const core::TaskID& id, bool paused = false) {
    core::Task done;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto t = e_->Tasks().GetTask(id);
          if (!t) return false;
          done = *t;
          return done.status == core::Status::kCompleted || done.status == core::Status::kFailed ||
                 (paused && done.status == core::Status::kPaused);
        },
        std::chrono::seconds(60)));
    return done;
  }

  core::Result<core::Task> Add(const std::string& path, core::TaskOptions options = {}) {
    core::AddRequest req;
    req.url = server_->Url(path);
    req.start = true;
    req.options = std::move(options);
    return e_->Tasks().AddTask(core::Context::Background(), req);
  }

  std::unique_ptr<testsupport::HTTPTestServer> server_;
  EngineHome home_;
  std::unique_ptr<Engine> e_;
};

TEST_F(DownloadHTTP, AddedTasksDownloadToCompletionAndArePlacedUnderTheirNames) {
  constexpr int64_t kSize = 3 << 20;
  ASSERT_TRUE(server_->SetRoute(
      {{"path", "/file.bin"}, {"generate", {{"seed", 11}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  // Another URL whose file has the same name: the second task must not overwrite the first file.
  ASSERT_TRUE(server_->SetRoute(
      {{"path", "/again/file.bin"}, {"generate", {{"seed", 12}, {"size", 4096}}}}));
  auto sub = e_->Status().Events().Subscribe(65536);

  auto download = [&](const std::string& path) {
    auto added = Add(path);
    EXPECT_TRUE(added) << added.error().Message();
    return added ? Settled(added->id) : core::Task();
  };

  core::Task done = download("/file.bin");
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(done.size, kSize);
  EXPECT_EQ(done.downloaded, kSize);
  EXPECT_EQ(done.name, "file.bin");
  ASSERT_EQ(done.files.size(), 1u);
  EXPECT_EQ(done.files[0], done.dir + "/file.bin");
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(11, 0, kSize));
  // Nothing of the transfer is left beside the placed file.
  EXPECT_FALSE(std::filesystem::exists(done.dir + "/.dovrik/" + done.id));

  core::Task second = download("/again/file.bin");
  ASSERT_EQ(second.status, core::Status::kCompleted) << core::ErrorText(second.error);
  EXPECT_EQ(second.name, "file (1).bin");
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0], done.dir + "/file (1).bin");
  auto second_sum = testsupport::FileSHA256(second.files[0]);
  ASSERT_TRUE(second_sum) << second_sum.error().Message();
  EXPECT_EQ(*second_sum, testsupport::GeneratedSHA256(12, 0, 4096));
  auto first_sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(first_sum) << first_sum.error().Message();
  EXPECT_EQ(*first_sum, *sum);

  bool completed_event = false, progress = false;
  while (auto ev = sub.events->TryReceive()) {
    completed_event |= (*ev)->type == core::kEventTaskCompleted;
    progress |= (*ev)->type == core::kEventTaskProgress;
  }
  EXPECT_TRUE(completed_event);
  EXPECT_TRUE(progress);
  sub.cancel();
}

// A server's name that would read as an option to a program handed the file is kept from starting
// with "-".
TEST_F(DownloadHTTP, AServersNameNeverStartsWithADash) {
  ASSERT_TRUE(server_->SetRoute({{"path", "/get"},
                                 {"body", "payload"},
                                 {"content_disposition", "attachment; filename=\"-rf\""}}));
  auto added = Add("/get");
  ASSERT_TRUE(added) << added.error().Message();
  core::Task done = Settled(added->id);
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(done.name, "_-rf");
  ASSERT_EQ(done.files.size(), 1u);
  EXPECT_EQ(done.files[0], done.dir + "/_-rf");
  EXPECT_EQ(platform::ReadFileLimited(done.files[0], 100).value_or(""), "payload");
  EXPECT_FALSE(std::filesystem::exists(done.dir + "/-rf"));
}

// Whether the task could go on after an interruption is what the run's look at the server found.
TEST_F(DownloadHTTP, TheTaskTellsWhetherItsServerCanResume) {
  struct Row {
    const char* path;
    bool ranges;
  } rows[] = {{"/ranges.bin", true}, {"/whole.bin", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(server_->SetRoute({{"path", row.path},
                                   {"generate", {{"seed", 13}, {"size", 1 << 20}}},
                                   {"ranges", row.ranges}}));
    auto added = Add(row.path);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_FALSE(added->resumable) << "nothing is known before the run";
    core::Task done = Settled(added->id);
    ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
    EXPECT_EQ(done.resumable, row.ranges);
    auto stored = home_.store->Tasks().GetTask(core::Context::Background(), added->id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->resumable, row.ranges);
  }
}

// The digest the transfer computes on the way stands in for a pass over the placed file: a right
// checksum completes with the file's SHA-256, a wrong one still fails, over one connection and
// many, and after a pause in the middle of the transfer.
TEST_F(DownloadHTTP, ChecksumsAreVerifiedWithTheDigestOfTheTransfer) {
  constexpr int64_t kSize = 6 << 20;
  ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.min_segment_size = 65536;
    return {};
  }));
  const std::string sha = testsupport::GeneratedSHA256(21, 0, kSize);
  auto md5 = integrity::FileDigests(core::Context::Background(),
                                    [&] {
                                      const std::string path = home_.paths.data + "/reference.bin";
                                      EXPECT_TRUE(platform::WriteFileAtomic(
                                          path, testsupport::GeneratedBytes(21, 0, kSize), 0600));
                                      return path;
                                    }(),
                                    {"md5"});
  ASSERT_TRUE(md5) << md5.error().Message();
  const std::string wrong(64, 'a');
  struct Row {
    const char* name;
    int connections;
    core::Checksum checksum;
    bool pause;
    bool ok;
  } rows[] = {
      {"md5, one connection", 1, {"md5", md5->at("md5")}, false, true},
      {"sha256, eight connections", 8, {"sha256", sha}, false, true},
      {"sha256 after a pause", 4, {"sha256", sha}, true, true},
      {"wrong sha256", 8, {"sha256", wrong}, false, false},
      {"wrong sha256 after a pause", 1, {"sha256", wrong}, true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/sum" + std::to_string(n++) + ".bin";
    auto route = [&](bool slow) {
      if (!slow) {
        return server_->SetRoute(
            {{"path", path}, {"generate", {{"seed", 21}, {"size", kSize}}}, {"etag", "\"v1\""}});
      }
      return server_->SetRoute({{"path", path},
                                {"generate", {{"seed", 21}, {"size", kSize}}},
                                {"etag", "\"v1\""},
                                {"rate", 2 << 20}});
    };
    ASSERT_TRUE(route(row.pause));
    auto added = Add(path, {.connections = row.connections, .checksum = row.checksum});
    ASSERT_TRUE(added) << added.error().Message();
    if (row.pause) {
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            auto t = e_->Tasks().GetTask(added->id);
            return t && t->downloaded >= kSize / 4;
          },
          std::chrono::seconds(60)));
      ASSERT_TRUE(e_->Tasks().PauseTask(added->id));
      ASSERT_EQ(Settled(added->id, true).status, core::Status::kPaused);
      ASSERT_TRUE(route(false));
      ASSERT_TRUE(e_->Tasks().ResumeTask(added->id));
    }
    core::Task done = Settled(added->id);
    if (!row.ok) {
      ASSERT_EQ(done.status, core::Status::kFailed);
      ASSERT_TRUE(done.error);
      EXPECT_EQ(done.error->kind, core::ErrorKind::kChecksumMismatch);
      EXPECT_NE(done.error->message.find("got " + sha), std::string::npos) << done.error->message;
      EXPECT_FALSE(std::filesystem::exists(done.dir + "/.dovrik/" + done.id))
          << "the payload that failed is not kept for a later attempt";
      continue;
    }
    ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
    EXPECT_EQ(done.sha256, sha);
    ASSERT_EQ(done.files.size(), 1u);
    EXPECT_EQ(*testsupport::FileSHA256(done.files[0]), sha);
  }
}

}  // namespace
}  // namespace dovrik::engine

namespace dovrik::engine {
namespace {

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A download folder shared with another local user, who plants links before the download (or, at
// the final name, after the add, whose own check refuses a link there): the task fails as an
// unsafe path and writes nothing through them; the file the links point to is never touched.
TEST_F(DownloadHTTP, LinksAnotherUserPlantsInASharedDownloadFolderAreNeverFollowed) {
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  ASSERT_TRUE(server_->SetRoute({{"path", "/shared.bin"}, {"body", "the payload"}}));
  const std::string victim = home_.tmp.Path("victim");
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "precious", 0644));
  struct Case {
    const char* name;
    std::function<bool(const std::string& shared)> plant;  // as the other user
    const char* theirs;  // the other user's folder, which must stay empty
    bool after_add;      // planted once the task was added (the add itself refuses a link)
  } cases[] = {
      {".dovrik is a link to the other user's folder",
       [&](const std::string& s) {
         return ::mkdir((s + "/a").c_str(), 0777) == 0 &&
                ::symlink("a", (s + "/.dovrik").c_str()) == 0;
       },
       "a", false},
      {".dovrik is the other user's folder",
       [&](const std::string& s) {
         return ::mkdir((s + "/.dovrik").c_str(), 0777) == 0 &&
                ::chmod((s + "/.dovrik").c_str(), 0777) == 0;
       },
       ".dovrik", false},
      {"the final name is a link",
       [&](const std::string& s) {
         return ::symlink(victim.c_str(), (s + "/shared.bin").c_str()) == 0;
       },
       nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = home_.tmp.Path("shared" + std::to_string(n++));
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::ShareFolder(shared));
    auto plant = [&] { return testsupport::AsOtherUser([&] { return c.plant(shared); }); };
    if (!c.after_add) {
      ASSERT_TRUE(plant());
    }
    core::AddRequest req;
    req.url = server_->Url("/shared.bin");
    req.dir = shared;
    req.start = !c.after_add;
    auto added = e_->Tasks().AddTask(core::Context::Background(), req);
    ASSERT_TRUE(added) << added.error().Message();
    if (c.after_add) {
      ASSERT_TRUE(plant());
      ASSERT_TRUE(e_->Tasks().StartTask(added->id));
    }
    core::Task done = Settled(added->id);
    ASSERT_EQ(done.status, core::Status::kFailed);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->kind, core::ErrorKind::kUnsafePath) << core::ErrorText(done.error);
    if (c.theirs) {
      EXPECT_TRUE(std::filesystem::is_empty(shared + "/" + c.theirs));
    } else {
      EXPECT_TRUE(IsSymlink(shared + "/shared.bin"));
    }
    auto content = platform::ReadFileLimited(victim, 100);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "precious");
  }
}

// The download folder's mode is its owner's: a private, a shared (sticky) and a read-only folder
// keep theirs through a download, and a new folder gets the user's umask.
TEST_F(DownloadHTTP, ADownloadNeverChangesTheModeOfItsFolder) {
  ASSERT_TRUE(server_->SetRoute({{"path", "/mode.bin"}, {"body", "x"}}));
  struct Case {
    const char* name;
    mode_t existing;  // 0: the folder is new
    mode_t after;
  } cases[] = {
      {"a private folder", 0700, 0700},
      {"a shared sticky folder", 01777, 01777},
      {"a read-only folder", 0555, 0555},
      {"a new folder under umask 027", 0, 0750},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home_.tmp.Path("mode" + std::to_string(n++));
    mode_t old_mask = ::umask(027);
    if (c.existing != 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.existing), 0);
    }
    core::AddRequest req;
    req.url = server_->Url("/mode.bin");
    req.dir = dir;
    req.start = true;
    auto added = e_->Tasks().AddTask(core::Context::Background(), req);
    ASSERT_TRUE(added) << added.error().Message();
    (void)Settled(added->id);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

}  // namespace
}  // namespace dovrik::engine

namespace dovrik::engine {
namespace {

// A task a remote caller added keeps that mark in the store: after a restart of the engine its
// runs still may not connect to this machine, while a task added here does.
TEST_F(DownloadHTTP, ARemoteCallersTaskStaysRefusedThisMachineAfterARestart) {
  ASSERT_TRUE(server_->SetRoute({{"path", "/a.bin"}, {"body", "only for this machine"}}));
  core::AddRequest req{.url = server_->Url("/a.bin"), .start = false};
  auto [remote, cancel] = core::WithRemoteCaller(core::Context::Background());
  auto added = e_->Tasks().AddTask(remote, req);
  cancel();
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(e_->Close());
  e_ = home_.NewEngine({.env = home_.HTTPEnv()});
  ASSERT_TRUE(e_->Start(core::Context::Background()));

  ASSERT_TRUE(e_->Tasks().StartTask(added->id));
  core::Task refused = Settled(added->id);
  ASSERT_EQ(refused.status, core::Status::kFailed);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, core::ErrorKind::kForbidden);
  EXPECT_EQ(refused.error->Message(),
            "forbidden: only the local machine can have a link to this machine or its link-local "
            "network fetched");
  EXPECT_TRUE(server_->Log("/a.bin").empty());

  auto local = Add("/a.bin");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(Settled(local->id).status, core::Status::kCompleted);
  EXPECT_FALSE(server_->Log("/a.bin").empty());
}

// A download from a slow server that holds every connection its host allows keeps no later
// download of that host waiting: small files from another server of the host and from the same
// server start and finish while it runs, though its connection count would only change at the
// adaptive rule's next look (switched off here, so never). It takes its connections back
// afterwards and completes with the bytes of the connections it gave up.
TEST_F(DownloadHTTP, ADownloadHoldingEverySlotOfItsHostLetsAnotherStart) {
  constexpr int kSlots = 4;
  ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_connections_per_host = kSlots;
    s.downloads.default_connections = kSlots;
    s.downloads.adaptive_connections = false;
    return {};
  }));
  auto other = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(other) << other.error().Message();
  testsupport::HTTPTestServer& fast = **other;
  // Each connection's part of the slow file would take minutes.
  constexpr int64_t kSlowSize = 128 << 20;
  ASSERT_TRUE(server_->SetRoute({{"path", "/slow.bin"},
                                 {"generate", {{"seed", 31}, {"size", kSlowSize}}},
                                 {"rate", 256 << 10}}));
  for (auto* srv : {&fast, server_.get()}) {
    ASSERT_TRUE(
        srv->SetRoute({{"path", "/small.bin"}, {"generate", {{"seed", 32}, {"size", 1 << 20}}}}));
  }
  // The slow download's ranged requests still streaming.
  auto streaming = [&] {
    size_t n = 0;
    for (const auto& r : server_->Log("/slow.bin")) {
      n += r.method == "GET" && r.range != "bytes=0-0" && !r.complete;
    }
    return n;
  };
  auto add = [&](std::vector<std::string> urls) {
    core::BatchAddRequest batch;
    batch.start = true;
    for (auto& url : urls) batch.items.push_back(core::AddRequest{.url = std::move(url)});
    auto added = e_->Tasks().AddTasks(core::Context::Background(), batch);
    EXPECT_TRUE(added) << added.error().Message();
    return added ? added->tasks : std::vector<core::Task>();
  };

  auto slow = add({server_->Url("/slow.bin")});
  ASSERT_EQ(slow.size(), 1u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return streaming() == kSlots; }, std::chrono::seconds(60)));
  // The connections it opens from now on are fast, so it can finish once it has them back.
  ASSERT_TRUE(server_->UpdateRoute("/slow.bin", {{"rate", 0}}));

  auto small = add({fast.Url("/small.bin"), server_->Url("/small.bin")});
  ASSERT_EQ(small.size(), 2u);
  for (const core::Task& t : small) {
    core::Task done = Settled(t.id);
    EXPECT_EQ(done.status, core::Status::kCompleted) << t.url << ": " << core::ErrorText(done.error);
  }
  EXPECT_FALSE(fast.Log("/small.bin").empty());
  EXPECT_FALSE(server_->Log("/small.bin").empty());
  core::Task done = Settled(slow[0].id);
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  ASSERT_EQ(done.files.size(), 1u);
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(31, 0, kSlowSize));
}

}  // namespace
}  // namespace dovrik::engine
