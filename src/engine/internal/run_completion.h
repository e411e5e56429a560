// Completing a successful run: the downloader's result becomes a finished task. Result paths are
// checked, the name and size settled, the checksum verified, a staged payload named by the namer
// and placed (placement.h) behind a placing record so a restart never downloads it again, the
// finalizers run, and the status settled with the placed payload in one write. Everything runs on
// the run's task thread; the table's mu is taken only for the short sections that touch the live
// task, and those act only while the run is still current. It has no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/runs.h"
#include "engine/internal/temp_folders.h"
#include "engine/registry.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::netx {
class Monitor;
}
namespace dovrik::store {
class Store;
}

namespace dovrik::engine {

struct CompletionTesting;
struct Placed;
struct PlacingRecord;

namespace internal {

class Adding;
class Runs;
class Scheduler;
class StatsTicker;

class RunCompletion final : public RunFinisher {
 public:
  // A cross-volume copy of a placement.
  using CopyFunc = std::function<core::Result<void>(const core::Context&, const std::string& src,
                                                    const std::string& dst)>;

  // What completion is handed; every reference outlives it.
  struct Parts {
    LiveTable& table;
    TaskWriter& writer;
    Persistence& persist;
    core::Bus& bus;
    TaskLogWriter& logs;
    Registry& hooks;
    Statistics& stats;
    TempFolders& temp;
    store::Store& store;
    config::Manager& cfg;
    const core::Clock& clock;
    const core::Env& env;
    netx::Monitor* monitor = nullptr;  // none: no network monitor
    core::Logger log;
    // How long a task that ran out of disk waits before its space is checked again.
    core::Duration disk_recheck;
    // The engine's test hook of named points; tests set it after the wiring, so it is read at
    // each use.
    const std::function<void(std::string_view point)>& stage_hook;
    Adding& adding;
    Scheduler& scheduler;
    Runs& runs;
    StatsTicker& ticker;
  };

  explicit RunCompletion(const Parts& parts);

  // The whole completion of a run whose downloader returned result without an error, on the run's
  // task thread once the task is processing: checks, verification, placement, the finalizers and
  // the final status.
  void CompleteRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                   core::JobResult result) override EXCLUDES(live_lock);
  // Before the downloader would run: the result to finalize instead when an interrupted placement
  // finished (adopted, run->placed) or can go on from its intact staged payload (run->resumed).
  // Otherwise none, with a folder reservation kept in run->placing for the placement to reuse.
  std::optional<core::JobResult> ResumedPlacement(const std::shared_ptr<Entry>& entry,
                                                  const std::shared_ptr<RunCtl>& run,
                                                  const core::Task& task) override
      EXCLUDES(live_lock);

 private:
  friend struct engine::CompletionTesting;

  struct Finished {
    bool skipped = false;
    bool mismatch = false;
    core::Error err;
  };

  core::Time Now() const { return clock_.Now(); }
  // The reporter the finalizers get: the run's own, so phases and names go through its checks.
  std::shared_ptr<core::Reporter> CompletionReporter(const std::shared_ptr<Entry>& entry,
                                                     const std::shared_ptr<RunCtl>& run);
  Finished FinishFiles(const core::Context& ctx, const std::shared_ptr<Entry>& entry,
                       const std::shared_ptr<RunCtl>& run,
                       const std::shared_ptr<core::Reporter>& report, core::Task& working,
                       const core::Task& reference, const core::JobResult& result,
                       const core::Settings& settings) EXCLUDES(live_lock);
  // The reported digests and those still missing; a checksum that does not match fails with
  // mismatch set. fresh: the files came from this run, not adopted or resumed.
  Finished CheckDigests(const core::Context& ctx, core::Task& working,
                        const core::JobResult& result, const std::string& file,
                        const core::Settings& settings, bool fresh,
                        const std::function<void(std::string_view)>& phase);
  // The finalizers in order, after_each called after every one; the first failure ends them (one
  // not available only warns).
  core::Result<void> RunFinalizers(const core::Context& ctx, const core::TaskID& id,
                                   const std::shared_ptr<core::Reporter>& report,
                                   core::Task& working, const std::function<void()>& after_each);
  // The placed payload in the live task (engine.placed), published but not stored: the settle
  // stores it with the final status.
  void MarkPlaced(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                  const core::Task& working, const core::Task& reference) EXCLUDES(live_lock);
  // Stores the live task as it is, placed payload and all.
  void StorePlaced(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run)
      EXCLUDES(live_lock);
  // Settles the status after the finalization: completed, failed, waiting for disk, or queued /
  // paused when the finalization was cancelled.
  void SettleRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                 const core::Task& working, const core::Task& reference, bool mismatch,
                 core::Error err) EXCLUDES(live_lock);
  // Writes the placing record into the live task (null removes it) and persists it; with working,
  // what the completion changed since reference goes with it.
  void RecordPlacing(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                     const PlacingRecord* rec, const core::Task* working = nullptr,
                     const core::Task* reference = nullptr) EXCLUDES(live_lock);
  void AdoptPlacement(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                      const PlacingRecord& rec) EXCLUDES(live_lock);
  // Places the staged files under policy; the working copy takes the final name.
  core::Result<Placed> PlaceStaged(const core::Context& ctx, const std::shared_ptr<Entry>& entry,
                                   const std::shared_ptr<RunCtl>& run, core::Task& working,
                                   const core::Task& reference,
                                   const std::vector<std::string>& staged,
                                   core::CollisionPolicy policy, const core::Settings& settings);

  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  core::Bus& bus_;
  TaskLogWriter& logs_;
  Registry& hooks_;
  Statistics& stats_;
  TempFolders& temp_;
  store::Store& store_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Env& env_;
  netx::Monitor* const mon_;
  const core::Logger log_;
  const core::Duration disk_recheck_;
  const std::function<void(std::string_view point)>& stage_hook_;
  // Cross-volume copies of placements (null: segfile's); a seam for tests.
  CopyFunc copy_file_;
  Adding& adding_;
  Scheduler& scheduler_;
  Runs& runs_;
  StatsTicker& ticker_;
};

}  // namespace internal
}  // namespace dovrik::engine
