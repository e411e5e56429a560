// Test helpers for runs: a downloader whose Run is a test's function, and a started engine over a
// real home with that downloader in place of the HTTP one. Only tests include this file.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "core/errors.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::engine {

class ScriptedDownloader final : public core::Downloader {
 public:
  using RunFn =
      std::function<core::Result<core::JobResult>(const core::Context&, const core::Job&)>;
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

inline core::Task Named(std::string id) {
  core::Task t;
  t.id = std::move(id);
  return t;
}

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
    for (const auto& q : queues)
      EXPECT_TRUE(home.store->Queues().SaveQueue(core::Context::Background(), q));
    if (settings) {
      EXPECT_TRUE(home.settings->Update([&](core::Settings& s) -> core::Result<void> {
        settings(s);
        return {};
      }));
    }
    downloader = std::make_shared<ScriptedDownloader>(std::move(fn));
    e = home.NewEngine({.http = downloader});
    EXPECT_TRUE(e->Start(core::Context::Background()));
    events = e->Status().Events().Subscribe(65536);
  }
  ~RunRig() {
    events.cancel();
    (void)e->Close();
  }

  // A live queued task, stored as the scheduler would find it after an add.
  std::shared_ptr<Entry> Add(core::Task t, bool force = false) {
    if (t.url.empty()) t.url = "http://127.0.0.1:9/" + t.id;
    if (t.queue_id.empty()) t.queue_id = "main";
    if (t.kind == core::Kind::kNone) t.kind = core::Kind::kHTTP;
    if (t.name.empty()) t.name = t.id + ".bin";
    if (t.dir.empty()) t.dir = home.tmp.Path("dl");
    if (t.created_at == core::Time{}) t.created_at = home.clock.Now();
    EXPECT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(), t));
    return EngineTesting::AddLive(*e, std::move(t), [&](Entry& entry) { entry.force = force; });
  }

  core::Task Task(const std::shared_ptr<Entry>& entry) {
    core::Task copy;
    EngineTesting::WithLock(*e, [&] { copy = entry->t->Clone(); });
    return copy;
  }
  core::Status StatusOf(const std::shared_ptr<Entry>& entry) { return Task(entry).status; }
  bool Running(const std::shared_ptr<Entry>& entry) {
    bool r = false;
    EngineTesting::WithLock(*e, [&] { r = entry->run != nullptr; });
    return r;
  }
  // Waits (bounded) until the task has that status and no run.
  bool Settled(const std::shared_ptr<Entry>& entry, core::Status status) {
    return testsupport::WaitUntil([&] { return !Running(entry) && StatusOf(entry) == status; });
  }
  // Events of a type received so far, drained from the subscription.
  std::vector<core::EventPtr> Drain() {
    std::vector<core::EventPtr> out;
    while (auto ev = events.events->TryReceive()) out.push_back(*ev);
    return out;
  }

  EngineHome home;
  std::shared_ptr<ScriptedDownloader> downloader;
  std::unique_ptr<Engine> e;
  core::Subscription events;
};

// A rig whose runs hand their reporter to the test and then wait until stopped (or, with finish
// set, return a finished file).
struct ReportingRig {
  explicit ReportingRig(const std::function<void(core::Settings&)>& settings = nullptr,
                        std::vector<core::Queue> queues = {})
      : rig(
            [this](const core::Context& ctx,
                   const core::Job& job) -> core::Result<core::JobResult> {
              {
                std::lock_guard lock(mu);
                reports[job.task.id] = job.report;
              }
              if (finish.load()) return Finished(ctx, job);
              return UntilStopped(ctx, job);
            },
            std::move(queues), settings) {}

  // Starts the task by hand and returns its reporter once its run called the downloader; the
  // events so far are drained.
  std::shared_ptr<core::Reporter> Start(core::Task t) {
    std::string id = t.id;
    entries[id] = rig.Add(std::move(t), true);
    EngineTesting::Pass(*rig.e);
    std::shared_ptr<core::Reporter> r;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::lock_guard lock(mu);
      r = reports[id];
      return r != nullptr;
    }));
    rig.Drain();
    return r;
  }
  // The events of a type received since the last drain.
  std::vector<core::EventPtr> Of(std::string_view type) {
    std::vector<core::EventPtr> out;
    for (auto& ev : rig.Drain()) {
      if (ev->type == type) out.push_back(ev);
    }
    return out;
  }
  bool HasWarning(const std::string& id, std::string_view code) {
    auto w = rig.Task(entries[id]).warnings;
    return std::find(w.begin(), w.end(), code) != w.end();
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<core::Reporter>> reports;
  std::atomic<bool> finish{false};
  RunRig rig;
  std::map<std::string, std::shared_ptr<Entry>> entries;
};

}  // namespace dovrik::engine
