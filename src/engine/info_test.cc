/*
 * Checks what the engine reports about itself, how replaced settings reach it and the bandwidth
 * manager, and which tasks a history purge takes. Capabilities are read from an engine with
 * nothing registered and from one given stub downloaders, a stub tool locator and declarations.
 * The settings tests send a full replacement through UpdateSettings and compare the answer, the
 * stored settings and the engine's current ones. The purge test mixes tasks that are only stored
 * with tasks that are also live, since both places have to be cleared.
 */
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "bandwidth/manager.h"
#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

// Only the name matters to these tests: CanHandle refuses every task, and Probe and Run fail if
// they are called at all.
class NamedDownloader final : public core::Downloader {
 public:
  explicit NamedDownloader(std::string name) : name_(std::move(name)) {}
  bool CanHandle(const core::Task&) const override { return false; }
  std::string Name() const override { return name_; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::Fail(core::Error::New("no probe"));
  }
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::Fail(core::Error::New("no run"));
  }

 private:
  std::string name_;
};

// Answers for two tools without looking at the disk, so the result does not depend on what the
// machine has installed: "ffmpeg" gives "/usr/bin/ffmpeg", and a name other than these two is an
// error.
class FixedTools final : public core::ToolLocator {
 public:
  core::Result<std::string> Path(std::string_view name) override {
    if (name == "ffmpeg" || name == "yt-dlp") return "/usr/bin/" + std::string(name);
    return core::Fail(core::Error::New("not found"));
  }
};

TEST(Info, CapabilitiesComeFromDownloadersToolsAndDeclarations) {
  EngineHome home;
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.enabled = true;
    return {};
  }));
  auto e = home.NewEngine({.commit = " abc123 "});
  core::EngineInfo plain = e->Status().Info();
  // The whole map is compared, so a capability that is missing or added fails the test, not just
  // one with the wrong value. Only http and the remote access enabled above are expected to be
  // true.
  std::map<std::string, bool> want;
  for (const char* k : {"ftp", "sftp", "webdav", "s3", "torrent", "media", "ytdlp", "ffmpeg", "hls",
                        "dash", "plugins", "keyring"}) {
    want[k] = false;
  }
  want["http"] = true;
  want["remote"] = true;
  EXPECT_EQ(plain.capabilities, want);
  EXPECT_EQ(plain.commit, "abc123");
  EXPECT_EQ(plain.version, "test");
  EXPECT_EQ(plain.os, "linux");
  EXPECT_EQ(plain.data_dir, home.paths.data);
  EXPECT_EQ(plain.config_dir, home.paths.config);
  EXPECT_EQ(plain.default_dir, home.settings->Get().downloads.default_dir);
  EXPECT_EQ(plain.started_at, core::Time{});

  core::Env env{.data_dir = home.paths.data, .version = "test"};
  env.tools = std::make_shared<FixedTools>();
  auto full = home.NewEngine({.env = env});
  full->Hooks().RegisterDownloader(std::make_shared<NamedDownloader>("media"));
  full->Hooks().RegisterDownloader(std::make_shared<NamedDownloader>("plugin:example"));
  full->Hooks().RegisterDownloader(std::make_shared<NamedDownloader>("metalink"));
  // A downloader name the engine does not report as a capability must add no key, unlike
  // "metalink", which appears under its own name, and "plugin:example", which shows as "plugins".
  full->Hooks().RegisterDownloader(std::make_shared<NamedDownloader>("other"));
  full->Hooks().SetCapability("ffmpeg", false);
  full->Hooks().SetCapabilityFunc("antivirus", [] { return true; });
  auto caps = full->Status().Info().capabilities;
  for (const char* k :
       {"http", "media", "hls", "dash", "plugins", "metalink", "ytdlp", "antivirus"}) {
    // Indexing a missing key inserts false, so an absent capability fails here too; the check for
    // "other" below uses contains because there absence itself is the point.
    EXPECT_TRUE(caps[k]) << k;
  }
  EXPECT_FALSE(caps["ffmpeg"]);  // the declaration hides the tool found
  EXPECT_FALSE(caps["torrent"]);
  EXPECT_FALSE(caps.contains("other"));
  ASSERT_TRUE(full->Start(Bg()));
  EXPECT_EQ(full->Status().Info().started_at, home.clock.Now());
  (void)full->Close();
}

TEST(Info, SettingsAreShownAndReplacedWithoutThePasswordHash) {
  EngineHome home;
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.password_hash = "stored-hash";
    return {};
  }));
  auto bw = bandwidth::NewManager();
  auto e = home.NewEngine({.bandwidth = bw});
  EXPECT_EQ(e->Status().Settings()->api.remote.password_hash, "");

  // This copy is read from the manager, not from the engine's masked answer. The hash in it is
  // changed together with an ordinary setting, to show that the update goes through while the
  // stored hash stays.
  core::Settings next = home.settings->Get();
  next.api.remote.password_hash = "forged";
  next.downloads.max_active = 7;
  auto r = e->Status().UpdateSettings(Bg(), next);
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ((*r)->api.remote.password_hash, "");
  EXPECT_EQ((*r)->downloads.max_active, 7);
  EXPECT_EQ(home.settings->Get().api.remote.password_hash, "stored-hash");
  // The engine acts on the replacement at once.
  EXPECT_EQ(T::Current(*e)->downloads.max_active, 7);

  core::Settings bad = home.settings->Get();
  bad.downloads.max_active = -5;
  auto refused = e->Status().UpdateSettings(Bg(), bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(core::As<core::ValidationError>(refused.error()), nullptr) << refused.error().Message();
  EXPECT_EQ(T::Current(*e)->downloads.max_active, 7);

  e->Status().SetSpeedOverride("quota", 1000);
  EXPECT_EQ(bw->EffectiveLimit(), 1000);
  // A negative value removes the named override; the effective limit then falls back to 0, which
  // means unlimited.
  e->Status().SetSpeedOverride("quota", -1);
  EXPECT_EQ(bw->EffectiveLimit(), 0);
  auto without = home.NewEngine();
  without->Status().SetSpeedOverride("quota", 1000);  // no manager: nothing to do, nothing fails
}

// The bandwidth manager reads the settings once per refresh: a replaced limit is applied once,
// before the call returns, and a change elsewhere leaves the limits alone.
TEST(Info, AReplacedGlobalLimitIsAppliedOnceAtOnce) {
  EngineHome home;
  std::atomic<int> reads{0};
  config::Manager* settings = home.settings.get();
  auto bw = bandwidth::NewManager({.settings = [&reads, settings] {
    // Counts each time the manager reads its settings, which stands for one refresh.
    ++reads;
    return settings->Current();
  }});
  auto e = home.NewEngine({.bandwidth = bw});
  ASSERT_TRUE(e->Start(Bg()));
  struct Case {
    const char* what;
    std::function<void(core::Settings&)> change;
    int refreshes;
    int64_t limit;
  };
  // The cases build on each other, because each starts from the settings the last one left: the
  // second changes only max_active, so the limit must still be 300'000 with no refresh.
  const Case cases[] = {
      {"bandwidth.globalLimit", [](core::Settings& s) { s.bandwidth.global_limit = 300'000; }, 1,
       300'000},
      {"downloads.maxActive", [](core::Settings& s) { s.downloads.max_active = 3; }, 0, 300'000},
      {"the limit lifted", [](core::Settings& s) { s.bandwidth.global_limit = 0; }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken inside the loop so that reads made while the engine was built and started are left out
    // of the difference.
    const int before = reads.load();
    core::Settings next = home.settings->Get();
    c.change(next);
    ASSERT_TRUE(e->Status().UpdateSettings(Bg(), next));
    EXPECT_EQ(reads.load() - before, c.refreshes);
    EXPECT_EQ(bw->EffectiveLimit(), c.limit);
  }
  ASSERT_TRUE(e->Close());
}

TEST(PurgeHistory, RemovesOldFinishedTasksFromStoreAndMemory) {
  EngineHome home;
  home.StopMainQueue();
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(Bg()));
  core::Time now = home.clock.Now();
  // Only completed and failed tasks get completed_at; a paused one carries its age in updated_at
  // alone.
  auto task = [&](std::string id, Status status, bool archived, core::Time finished) {
    core::Task t;
    t.id = std::move(id);
    t.url = "http://127.0.0.1:9/" + t.id;
    t.status = status;
    t.archived = archived;
    t.created_at = now - std::chrono::hours(48);
    t.updated_at = finished;
    if (status == Status::kCompleted || status == Status::kFailed) t.completed_at = finished;
    return t;
  };
  core::Time old = now - std::chrono::hours(24);
  // The two completed tasks are saved but never made live, so only the store knows them.
  ASSERT_TRUE(home.store->Tasks().SaveTask(Bg(), task("done-old", Status::kCompleted, false, old)));
  ASSERT_TRUE(home.store->Tasks().SaveTask(
      Bg(), task("done-new", Status::kCompleted, false, now + std::chrono::hours(2))));
  std::vector<std::shared_ptr<Entry>> live;
  for (auto t : {task("archived-paused", Status::kPaused, true, old),
                 task("paused", Status::kPaused, false, old),
                 task("archived-failed-new", Status::kFailed, true, now + std::chrono::hours(2))}) {
    ASSERT_TRUE(home.store->Tasks().SaveTask(Bg(), t));
    live.push_back(T::AddLive(*e, t));
  }
  auto sub = e->Status().Events().Subscribe(64);
  // The cutoff is one hour ahead of now: tasks dated 24 hours back fall before it, those dated two
  // hours ahead do not. The two removed are "done-old" and "archived-paused"; "paused" is just as
  // old but neither finished nor archived, so it stays.
  auto n = e->PurgeHistory(Bg(), now + std::chrono::hours(1));
  ASSERT_TRUE(n) << core::ErrorText(n);
  EXPECT_EQ(*n, 2);
  auto removed = DrainEvents(sub, "task.removed");
  // Two tasks were removed but only one event is expected, for the one that was live.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->task_id, "archived-paused");
  EXPECT_EQ(T::Live(*e, "archived-paused"), nullptr);
  // The entry has left the table, but this test still holds it, and the flag is how such a holder
  // can tell.
  EXPECT_TRUE(live[0]->removed.load());
  EXPECT_NE(T::Live(*e, "paused"), nullptr);
  EXPECT_NE(T::Live(*e, "archived-failed-new"), nullptr);
  EXPECT_TRUE(
      core::Is(home.store->Tasks().GetTask(Bg(), "done-old").error(), core::ErrTaskNotFound));
  EXPECT_TRUE(home.store->Tasks().GetTask(Bg(), "done-new"));
  EXPECT_TRUE(home.store->Tasks().GetTask(Bg(), "paused"));
  sub.cancel();
  ASSERT_TRUE(e->Close());
  EXPECT_TRUE(core::Is(e->PurgeHistory(Bg(), now).error(), core::ErrClosed));
}

}  // namespace
}  // namespace dovrik::engine
