// A plugin download end to end through the real engine and store: added, prepared, downloaded by a
// Python plugin, placed beside an existing file and post-processed.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_testing.h"
#include "plugin/feature.h"
#include "plugin/plugin_testing.h"
#include "support/wait.h"

namespace dovrik::plugin {
namespace {

using testing::CapsVar;
using testing::ModeVar;
using testing::Runtime;

TEST(PluginEngine, AFooTaskDownloadsIsPlacedAndPostProcessed) {
  engine::EngineHome home;
  testing::PluginFolder folder;
  folder.Add("foo", Runtime::kPython, {"protocol:foo", "postprocess", "read:downloads"});
  HostOptions o;
  o.dir = folder.Root();
  o.data_dir = home.paths.data;
  config::Manager* m = home.settings.get();
  o.settings = [m] { return m->Get(); };
  o.update_settings = [m](const std::function<core::Error(core::Settings&)>& change) {
    auto done = m->Update(change);
    return done ? core::Error() : done.error();
  };
  o.environ =
      std::vector<std::string>{"PATH=" + std::string(testing::kTestPath), ModeVar("foo", "echo"),
                               CapsVar("foo", R"({"schemes":["foo"],"postprocess":true})")};
  auto host = Host::New(o);
  ASSERT_TRUE(host) << host.error().Message();
  auto e = home.NewEngine();
  for (auto& d : (*host)->Downloaders()) e->RegisterDownloader(d);
  e->AddPreparer((*host)->Preparer());
  e->AddFinalizer((*host)->Finalizer());
  std::shared_ptr<Host> h = *host;
  e->SetSchemeAllower([h](std::string_view scheme) { return PluginScheme(h->List(), scheme); });
  ASSERT_TRUE(e->Start(core::Context::Background()));

  core::AddRequest req;
  req.url = "foo://host/out.bin";
  req.start = true;
  auto refused = e->AddTask(core::Context::Background(), req);
  ASSERT_FALSE(refused);  // not enabled yet: the scheme is not admitted
  ASSERT_FALSE((*host)->SetGranted("foo", {"protocol:foo", "postprocess", "read:downloads"}));
  ASSERT_FALSE((*host)->Enable("foo"));

  std::string dl = home.settings->Get().downloads.default_dir;
  std::filesystem::create_directories(dl);
  std::ofstream(dl + "/out.bin") << "older";
  auto added = e->AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->options.plugin, "foo");
  core::Task done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = e->GetTask(added->id);
        if (!t) return false;
        done = *t;
        return done.status == core::Status::kCompleted || done.status == core::Status::kFailed;
      },
      testing::kBound));
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  ASSERT_EQ(done.files.size(), 2u);
  EXPECT_EQ(done.files[0], dl + "/out (1).bin");
  EXPECT_EQ(done.files[1], dl + "/out (1).bin.sha256");
  EXPECT_EQ(platform::testing::ReadFileText(dl + "/out.bin"), "older");
  EXPECT_TRUE(done.warnings.empty());
  ASSERT_FALSE((*host)->Close());
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace dovrik::plugin
