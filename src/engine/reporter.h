// The engine's Reporter: how a run's downloader (and, during completion, its finalizers) tells the
// engine what happens. Every report is applied to the live task under the engine lock and only
// while the run is still the task's current run; values are kept within fixed bounds; the meter,
// the day statistics and the network monitor are fed and events published after the lock is
// released. Progress events are throttled to one per 500 ms per task.
//
// Thread-safe: downloaders call it from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts.h"
#include "core/events.h"
#include "core/thread_annotations.h"
#include "engine/internal/live_table.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::core {
class Bus;
class Clock;
}  // namespace dovrik::core
namespace dovrik::netx {
class Monitor;
}
namespace dovrik::store {
class Store;
}

namespace dovrik::engine {

namespace internal {
class TaskWriter;
}  // namespace internal
class Statistics;
class TaskLogWriter;

// What a run's reporter reaches of the engine; every part outlives the runs.
struct ReporterParts {
  internal::LiveTable& table;
  internal::TaskWriter& writer;
  core::Bus& bus;
  TaskLogWriter& logs;
  Statistics& stats;
  store::Store& store;
  config::Manager& cfg;
  const core::Clock& clock;
  netx::Monitor* monitor = nullptr;  // null: none
  // Under the table's mu: the throttled task.progress event of the entry (forced: always one).
  std::function<std::optional<core::Event>(Entry& entry, core::Time at, bool forced)> progress;
  // Wakes the scheduler.
  std::function<void()> kick;
};

// A metadata value as a task keeps it: at most RunReporter::kMaxMetaValue bytes, "REDACTED" for a
// sensitive key (token, session, password, ...), URLs without their secrets.
std::string CleanMetaValue(std::string_view key, std::string_view value);

class RunReporter final : public core::Reporter {
 public:
  // Bounds on what one run may put on its task.
  static constexpr size_t kMaxSegments = 4096;
  static constexpr size_t kMaxTorrentFiles = 100'000;
  static constexpr size_t kMaxMetaKey = 64;
  static constexpr size_t kMaxMetaEntries = 64;
  static constexpr size_t kMaxMetaValue = 4096;
  static constexpr size_t kMaxPhase = 32;
  static constexpr size_t kMaxWarning = 64;
  static constexpr size_t kMaxWarnings = 32;
  static constexpr size_t kMaxLogMessage = 2048;
  static constexpr size_t kMaxLogAttrs = 32;
  static constexpr size_t kMaxLogKey = 64;
  static constexpr size_t kMaxLogValue = 1024;

  // parts outlive the reporter's use: the run holds the engine open until its thread ends.
  RunReporter(const ReporterParts& parts, std::shared_ptr<Entry> entry, std::shared_ptr<RunCtl> run)
      : parts_(parts), entry_(std::move(entry)), run_(std::move(run)) {}

  void Connections(int64_t count) override;
  void Log(int level, std::string_view message, const core::StringMap& attrs) override;
  void Meta(std::string_view key, std::string_view value) override;
  void Name(std::string_view name) override;
  void Phase(std::string_view phase) override;
  void Progress(int64_t downloaded, int64_t size) override;
  core::Result<void> SaveState(const core::Bytes& state) override;
  void Segments(const std::vector<core::Segment>& segments) override;
  void Torrent(const core::TorrentStatus& status) override;
  void Uploaded(int64_t total, int64_t speed) override;
  void Warn(std::string_view code) override;
  void Retrying(const core::TaskError& err, core::Duration delay) override;
  void Resumable(bool resumable) override;

 private:
  bool CurrentLocked() const REQUIRES(live_lock);
  bool LiveLocked() const REQUIRES(live_lock) { return !run_->closed.load() && CurrentLocked(); }

  const ReporterParts& parts_;
  const std::shared_ptr<Entry> entry_;
  const std::shared_ptr<RunCtl> run_;
};

// Whether only the engine writes the meta key: a downloader's report or a finalizer's result never
// sets it.
bool EngineOwnedMetaKey(std::string_view key);

}  // namespace dovrik::engine
