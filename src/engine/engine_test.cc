#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/errors.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

class FakeDownloader : public core::Downloader {
 public:
  FakeDownloader(std::string name, std::function<bool(const core::Task&)> accept)
      : name_(std::move(name)), accept_(std::move(accept)) {}
  bool CanHandle(const core::Task& task) const override { return accept_(task); }
  std::string Name() const override { return name_; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::Fail(core::ErrFeatureNotAvailable);
  }
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::JobResult{};
  }

 private:
  std::string name_;
  std::function<bool(const core::Task&)> accept_;
};

class NamedPreparer : public core::Preparer {
 public:
  NamedPreparer(std::string name, int order) : name_(std::move(name)), order_(order) {}
  std::string Name() const override { return name_; }
  int Order() const override { return order_; }
  core::Result<void> Prepare(const core::Context&, core::Task&, const core::AddRequest*) override {
    return {};
  }

 private:
  std::string name_;
  int order_;
};

core::Task StoredWithStatus(std::string id, core::Status status) {
  core::Task t;
  t.id = std::move(id);
  t.url = "http://127.0.0.1/file.bin";
  t.name = "file.bin";
  t.queue_id = "main";
  t.status = status;
  return t;
}

TEST(EngineNew, RefusesMissingServicesInOrder) {
  EngineHome home;
  home.OpenStore();
  struct Row {
    const char* name;
    bool store, settings, env;
    const char* want;
  } rows[] = {
      {.name = "nothing", .want = "engine: Options.Store is required"},
      {.name = "store only", .store = true, .want = "engine: Options.Settings is required"},
      {.name = "no env",
       .store = true,
       .settings = true,
       .want = "engine: Options.Env is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o;
    if (row.store) o.store = home.store.get();
    if (row.settings) o.settings = home.settings.get();
    if (row.env) o.env = core::Env{};
    auto e = Engine::New(std::move(o));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), row.want);
  }
  // No logger anywhere is no error: the engine's log goes nowhere.
  auto e =
      Engine::New({.store = home.store.get(), .settings = home.settings.get(), .env = core::Env{}});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Hooks().Downloaders(), std::vector<std::string>{"http"});
}

TEST(EngineRegistry, DownloadersPreparersAndChoice) {
  EngineHome home;
  auto e = home.NewEngine();
  auto none = [](const core::Task&) { return false; };
  auto all = [](const core::Task&) { return true; };
  auto a1 = std::make_shared<FakeDownloader>("a", none);
  auto b = std::make_shared<FakeDownloader>(
      "b", [](const core::Task&) -> bool { throw std::runtime_error("broken plug-in"); });
  auto a2 = std::make_shared<FakeDownloader>("a", all);
  e->Hooks().RegisterDownloader(a1);
  e->Hooks().RegisterDownloader(b);
  e->Hooks().RegisterDownloader(a2);  // takes a1's place
  e->Hooks().RegisterDownloader(nullptr);
  EXPECT_EQ(e->Hooks().Downloaders(), (std::vector<std::string>{"a", "b", "http"}));

  core::Task t = StoredWithStatus("t1", core::Status::kQueued);
  EXPECT_EQ(e->Hooks().DownloaderFor(t), a2);

  // Only a throwing and a refusing downloader: the built-in one decides (it takes http URLs).
  auto e2 = home.NewEngine({.http = std::make_shared<FakeDownloader>("http", none)});
  e2->Hooks().RegisterDownloader(b);
  EXPECT_EQ(e2->Hooks().DownloaderFor(t), nullptr);
  auto builtin = std::make_shared<FakeDownloader>("http", all);
  auto e3 = home.NewEngine({.http = builtin});
  e3->Hooks().RegisterDownloader(std::make_shared<FakeDownloader>("http", all));
  EXPECT_EQ(e3->Hooks().Downloaders(), (std::vector<std::string>{"http", "http"}));
  e3->Hooks().RegisterDownloader(std::make_shared<FakeDownloader>("x", none));
  EXPECT_NE(e3->Hooks().DownloaderFor(t), builtin);  // the registered one is asked first

  auto p1 = std::make_shared<NamedPreparer>("first-300", 300);
  auto p2 = std::make_shared<NamedPreparer>("100", 100);
  auto p3 = std::make_shared<NamedPreparer>("second-300", 300);
  e->Hooks().AddPreparer(p1);
  e->Hooks().AddPreparer(p2);
  e->Hooks().AddPreparer(p3);
  e->Hooks().AddPreparer(nullptr);
  auto list = e->Hooks().Preparers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], p2);
  EXPECT_EQ(list[1], p1);
  EXPECT_EQ(list[2], p3);
}

TEST(EngineLifecycle, StartTwiceStartAfterCloseAndCloseTwice) {
  EngineHome home;
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  EXPECT_TRUE(home.LogCount("engine started"));
  auto again = e->Start(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrInvalidState));
  EXPECT_EQ(again.error().Message(), "invalid state for this operation: engine already started");

  auto sub = e->Status().Events().Subscribe(8);
  EXPECT_TRUE(e->Close());
  EXPECT_TRUE(e->Close());
  EXPECT_FALSE(sub.events->Receive(core::Context::Background()));  // the bus closed last
  auto after = e->Start(core::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), core::ErrClosed));
  EXPECT_EQ(after.error().Message(), "engine closed");
}

TEST(EngineLifecycle, CloseWritesDirtyTasksToTheStore) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(),
                                           StoredWithStatus("t1", core::Status::kPaused)));
  {
    auto e = home.NewEngine();
    ASSERT_TRUE(e->Start(core::Context::Background()));
    auto entry = T::Live(*e, "t1");
    ASSERT_NE(entry, nullptr);
    T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 4096; });
    ASSERT_TRUE(e->Close());
  }
  auto t = home.store->Tasks().GetTask(core::Context::Background(), "t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->downloaded, 4096);
}

TEST(EngineLifecycle, CloseNeverStartedStillClosesTheBus) {
  EngineHome home;
  auto e = home.NewEngine();
  auto sub = e->Status().Events().Subscribe(1);
  ASSERT_TRUE(e->Close());
  EXPECT_TRUE(sub.events->IsClosed());
}

// A run that ignores the cancellation of its transfer: shutdown waits, cancels finalization,
// waits its grace, and goes on without it.
TEST(EngineLifecycle, CloseGoesOnWhileARunIgnoresCancellation) {
  struct Row {
    const char* name;
    bool ends_on_finalization_cancel;
    const char* logged;
    size_t gave_up;
  } rows[] = {
      {"run ends once finalization is cancelled", true,
       "downloaders still running after the shutdown timeout: canceling finalization", 0},
      {"run ignores everything", false, "some downloaders ignored cancellation; giving up waiting",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHome home;
    home.OpenStore();
    // Paused, so that the scheduler never starts (and fails) the task itself: the only run is
    // the one launched below.
    ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(),
                                             StoredWithStatus("stuck", core::Status::kPaused)));
    auto e = home.NewEngine();
    T::SetCloseTimeouts(*e, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    ASSERT_TRUE(e->Start(core::Context::Background()));
    auto entry = T::Live(*e, "stuck");
    ASSERT_NE(entry, nullptr);
    auto release = std::make_shared<DoneSignal>();
    std::atomic<bool> saw_transfer_cancel{false};
    bool ends = row.ends_on_finalization_cancel;
    auto run = T::Launch(*e, entry, [&, release, ends](std::shared_ptr<RunCtl> run) {
      run->ctx.Wait();
      saw_transfer_cancel = true;
      if (ends) {
        run->fctx.Wait();
      } else {
        release->WaitUntil(std::chrono::steady_clock::time_point::max());
      }
    });
    ASSERT_TRUE(e->Close());
    EXPECT_TRUE(saw_transfer_cancel);
    EXPECT_EQ(home.LogCount("canceling finalization"), 1u);
    EXPECT_EQ(home.LogCount("giving up waiting"), row.gave_up);
    EXPECT_EQ(home.LogCount(row.logged), 1u);
    {
      std::shared_ptr<RunCtl> r = run;
      T::WithLock(*e, [&] { EXPECT_EQ(r->reason, StopReason::kShutdown); });
    }
    release->Close();
  }
}

TEST(EngineWatchers, SettingsChangeBecomesCurrentAndIsPublished) {
  EngineHome home;
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto sub = e->Status().Events().Subscribe(16);
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = 7;
    return {};
  }));
  auto ev = sub.events->ReceiveFor(core::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, core::kEventSettingsUpdated);
  ASSERT_NE((*ev)->data, nullptr);
  EXPECT_EQ(T::Current(*e)->downloads.max_active, 7);
  EXPECT_GE((*ev)->seq, 1u);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace dovrik::engine
