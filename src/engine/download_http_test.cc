// A whole download through the engine with the real HTTP downloader against the loopback test
// server: added, scheduled, transferred, completed and placed under its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

TEST(DownloadHTTP, AddedTasksDownloadToCompletionAndArePlacedUnderTheirNames) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  constexpr int64_t kSize = 3 << 20;
  ASSERT_FALSE((*server)->SetRoute(
      {{"path", "/file.bin"}, {"generate", {{"seed", 11}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  // Another URL whose file has the same name: the second task must not overwrite the first file.
  ASSERT_FALSE((*server)->SetRoute(
      {{"path", "/again/file.bin"}, {"generate", {{"seed", 12}, {"size", 4096}}}}));

  EngineHome home;
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) {
    s.network.proxy.mode = "none";
    s.downloads.auto_start = true;
    return core::Error();
  }));
  auto settings = [m = home.settings.get()] { return std::make_shared<const core::Settings>(m->Get()); };
  core::Env env{.data_dir = home.paths.data, .version = "test"};
  env.settings = settings;
  env.http = netx::NewFactory(
      {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
  auto e = home.NewEngine({.env = env});
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto sub = e->Events().Subscribe(65536);

  auto download = [&](const std::string& path) {
    core::AddRequest req;
    req.url = (*server)->Url(path);
    req.start = true;
    auto added = e->AddTask(core::Context::Background(), req);
    EXPECT_TRUE(added) << added.error().Message();
    core::Task done;
    if (!added) return done;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto t = e->GetTask(added->id);
          if (!t) return false;
          done = *t;
          return done.status == core::Status::kCompleted || done.status == core::Status::kFailed;
        },
        std::chrono::seconds(60)));
    return done;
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
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace dovrik::engine
