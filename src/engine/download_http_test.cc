// A whole download through the engine with the real HTTP downloader against the loopback test
// server: added, scheduled, transferred and completed.
#include <gtest/gtest.h>

#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

TEST(DownloadHTTP, AddedTaskDownloadsToCompletion) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  constexpr int64_t kSize = 3 << 20;
  (*server)->SetRoute({{"path", "/file.bin"},
                       {"generate", {{"seed", 11}, {"size", kSize}}},
                       {"etag", "\"v1\""}});

  EngineHome home;
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) {
    s.network.proxy.mode = "none";
    s.downloads.auto_start = true;
    return core::Error();
  }));
  auto settings = [m = home.settings.get()] { return std::make_shared<const core::Settings>(m->Get()); };
  core::Env env{.data_dir = home.paths.data, .version = "test"};
  env.settings = settings;
  env.http = netx::NewFactory(settings, nullptr, core::Logger(), "test", [](const core::Context&) {
    return core::Result<netx::SystemProxyConfig>(netx::SystemProxyConfig{});
  });
  auto e = home.NewEngine({.env = env});
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto sub = e->Events().Subscribe(65536);

  core::AddRequest req;
  req.url = (*server)->Url("/file.bin");
  req.start = true;
  auto added = e->AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();

  core::Task done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = e->GetTask(added->id);
        if (!t) return false;
        done = *t;
        return done.status == core::Status::kCompleted || done.status == core::Status::kFailed;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(done.size, kSize);
  EXPECT_EQ(done.downloaded, kSize);
  ASSERT_EQ(done.files.size(), 1u);
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(11, 0, kSize));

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
