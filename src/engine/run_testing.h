// Test helpers for runs: a downloader whose Run is a test's function, and a started engine over a
// real home with that downloader in place of the HTTP one. Only tests include this file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/errors.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::engine {

class ScriptedDownloader final : public core::Downloader {
 public:
  using RunFn = std::function<core::Result<core::JobResult>(const core::Context&, const core::Job&)>;
  explicit ScriptedDownloader(RunFn fn) : fn_(std::move(fn)) {}

  // Plugin tasks are left to nobody, so a test can make a task no downloader accepts.
  bool CanHandle(const core::Task& t) const override { return t.kind != core::Kind::kPlugin; }
  std::string Name() const override { return "scripted"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::Fail(core::Error::New("no probe"));
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    runs.fetch_add(1);
    return fn_(ctx, job);
  }

  std::atomic<int> runs{0};

 private:
  RunFn fn_;
};

inline core::Bytes B(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// Runs until the run is stopped, then fails as a stopped transfer does.
inline core::Result<core::JobResult> UntilStopped(const core::Context& ctx, const core::Job&) {
  ctx.Wait();
  return core::Fail(core::Error(core::NewError(core::ErrorKind::kCanceled, "", "canceled")));
}

// A file of the job's task written whole into its folder.
inline core::Result<core::JobResult> Finished(const core::Context&, const core::Job& job) {
  core::JobResult r;
  r.files = {job.dir + "/" + job.task.name};
  r.size = 1;
  r.name = job.task.name;
  return r;
}

// A started engine whose downloads go to the scripted downloader; queues given before the start.
struct RunRig {
  explicit RunRig(ScriptedDownloader::RunFn fn, std::vector<core::Queue> queues = {},
                  const std::function<void(core::Settings&)>& settings = nullptr) {
    home.OpenStore();
    for (const auto& q : queues) EXPECT_TRUE(home.store->SaveQueue(core::Context::Background(), q));
    if (settings) {
      EXPECT_TRUE(home.settings->Update([&](core::Settings& s) {
        settings(s);
        return core::Error();
      }));
    }
    dl = std::make_shared<ScriptedDownloader>(std::move(fn));
    e = home.NewEngine({.http = dl});
    EXPECT_TRUE(e->Start(core::Context::Background()));
    events = e->Events().Subscribe(65536);
  }
  ~RunRig() {
    events.cancel();
    (void)e->Close();
  }

  // A live queued task, stored as the scheduler would find it after an add.
  std::shared_ptr<Entry> Add(core::Task t) {
    if (t.url.empty()) t.url = "http://127.0.0.1:9/" + t.id;
    if (t.queue_id.empty()) t.queue_id = "main";
    if (t.kind == core::Kind::kNone) t.kind = core::Kind::kHTTP;
    if (t.name.empty()) t.name = t.id + ".bin";
    if (t.dir.empty()) t.dir = home.tmp.Path("dl");
    if (t.created_at == core::Time{}) t.created_at = home.clock.Now();
    EXPECT_TRUE(home.store->SaveTask(core::Context::Background(), t));
    return EngineTesting::AddLive(*e, std::move(t));
  }

  core::Task Task(const std::shared_ptr<Entry>& en) {
    core::Task copy;
    EngineTesting::WithLock(*e, [&] { copy = en->t->Clone(); });
    return copy;
  }
  core::Status StatusOf(const std::shared_ptr<Entry>& en) { return Task(en).status; }
  bool Running(const std::shared_ptr<Entry>& en) {
    bool r = false;
    EngineTesting::WithLock(*e, [&] { r = en->run != nullptr; });
    return r;
  }
  // Waits (bounded) until the task has that status and no run.
  bool Settled(const std::shared_ptr<Entry>& en, core::Status status) {
    return testsupport::WaitUntil([&] { return !Running(en) && StatusOf(en) == status; });
  }
  // Events of a type received so far, drained from the subscription.
  std::vector<core::EventPtr> Drain() {
    std::vector<core::EventPtr> out;
    while (auto ev = events.events->TryReceive()) out.push_back(*ev);
    return out;
  }

  EngineHome home;
  std::shared_ptr<ScriptedDownloader> dl;
  std::unique_ptr<Engine> e;
  core::Subscription events;
};

}  // namespace dovrik::engine
