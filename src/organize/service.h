// The organize service: the one object behind the "organize" feature. It holds what every part of
// file organization shares (internal/shared.h) and its parts, each with its own state and lock:
// naming (naming.h), the trash (trash.h), the cleanup of working folders (cleanup.h) and the
// security checks (security_checks.h). It hands the engine their plug-ins, moves and renames task
// files through the engine, and runs the daily maintenance on a thread of its own; its routes are
// the module of routes.h.
//
// The daemon calls New, gives the plug-ins to the engine, then Start, and Close at shutdown (or
// when Start fails). The plug-ins stay usable after Close; only the maintenance loop stops.
//
// Locking: life_mu_ guards the life cycle (closed_, running_, cancel_, loop_) and is never held
// while the loop is awaited; the parts' locks are their own and never held together. Everything
// else is set by New and only read afterwards, from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiutil/http.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/settings.h"
#include "feature/hooks.h"
#include "organize/internal/cleanup.h"
#include "organize/internal/naming.h"
#include "organize/internal/options.h"
#include "organize/internal/preview.h"
#include "organize/internal/security_checks.h"
#include "organize/internal/shared.h"
#include "organize/internal/task_files.h"
#include "organize/internal/trash.h"
#include "platform/zone.h"

namespace dovrik::security {
class Scanner;
struct ScanResult;
}  // namespace dovrik::security
namespace dovrik::store {
class Store;
struct TrashItem;
struct DuplicateSet;
}  // namespace dovrik::store

namespace dovrik::organize {

// What one maintenance pass did.
struct MaintenanceReport {
  int64_t trash_purged = 0;
  int64_t trash_freed = 0;
  int64_t temp_removed = 0;
  int64_t temp_freed = 0;

  template <class V>
  void Fields(V& v) {
    v("trashPurged", trash_purged);
    v("trashFreed", trash_freed);
    v("tempRemoved", temp_removed);
    v("tempFreed", temp_freed);
  }
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Checks, in this order: "organize: Options.Settings is required", "organize: Options.Store is
  // required", "organize: Options.Paths.Data must be an absolute directory". Starts nothing.
  [[nodiscard]] static core::Result<std::shared_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the maintenance loop under a child of ctx: its first pass 5 minutes later, then 24 hours
  // after the end of each pass. Again while running: nothing. After Close: core::ErrClosed.
  [[nodiscard]] core::Result<void> Start(const core::Context& ctx);
  // Stops the loop and waits for it; safe in every state and more than once. Never fails.
  core::Result<void> Close();

  // One maintenance pass; the failures of its steps joined, each step run whatever the other did.
  [[nodiscard]] core::Result<MaintenanceReport> RunMaintenance(const core::Context& ctx);

  // The parts, for the routes and the tests; they live as long as the service.
  Naming& Names() { return naming_; }
  TrashBin& Bin() { return trash_; }
  TempCleaner& Cleaner() { return cleaner_; }
  SecurityChecks& Checks() { return checks_; }

  // The engine's plug-ins over this service, which each keeps alive: the organize preparer
  // ("organize", order 300); the security preparer ("organize-security", order 900: the name
  // cleaned of bidirectional controls and judged by name and MIME type, never refusing an add);
  // the namer (Naming::ChooseName: name fixing, the template or the rule's template again, before
  // the payload is placed); the two finalizers in order, "organize" (200: duplicates) and
  // "organize-security" (300: mark of the web, inspection, scan and quarantine); the trash
  // handler (TrashBin::Trash for the paths of a task).
  std::shared_ptr<core::Preparer> Preparer();
  std::shared_ptr<core::Preparer> SecurityPreparer();
  std::vector<std::shared_ptr<core::Finalizer>> Finalizers();
  std::shared_ptr<core::Namer> Namer();
  std::shared_ptr<core::Finalizer> SecurityFinalizer();
  feature::TrashFunc TrashHandler();

  // What adding the link of request would decide (folder, name, category, rule, warnings), with
  // nothing added. Errors: validation errors on "url" (empty; invalid or a refused scheme) and
  // "size" (negative) with their texts in lang; a preview preparer's error, or the counter
  // lookup's, unchanged.
  [[nodiscard]] core::Result<PreviewResult> Preview(const core::Context& ctx, std::string_view lang,
                                                    const PreviewRequest& request);

  // Completed downloads sharing their content whose files still exist, two or more per set.
  [[nodiscard]] core::Result<std::vector<store::DuplicateSet>> Duplicates(const core::Context& ctx);
  // Moves the files of the tasks ids (at most kMaxMoveTasks; empty and repeated ids skipped) into
  // dir through the engine; the ids and dir are checked before any task is touched. A task that
  // fails is in failed with its message in lang.
  [[nodiscard]] core::Result<MoveResult> MoveFiles(const core::Context& ctx,
                                                   const std::vector<std::string>& ids,
                                                   std::string_view dir, std::string_view lang);
  // Renames the file of task id to name (passed as given) through the engine.
  [[nodiscard]] core::Result<core::Task> RenameFile(const core::Context& ctx, const std::string& id,
                                                    const std::string& name, std::string_view lang);

  // Overwrites and removes the task's own outputs and working folders (the task paused first
  // unless it is completed, failed or paused), then removes the task keeping its history. A file
  // that cannot be deleted keeps the task; the failures are joined.
  [[nodiscard]] core::Result<void> SecureDeleteTask(const core::Context& ctx, const std::string& id,
                                                    std::string_view lang);

  std::shared_ptr<const core::Settings> Settings() const { return s_.settings(); }
  const core::Logger& Log() const { return s_.log; }
  const std::string& DataDir() const { return s_.data_dir; }

 private:
  friend struct ServiceTesting;

  explicit Service(Options options);
  void Loop(const core::Context& ctx);

  // Set at construction; the parts keep a reference to s_.
  Shared s_;
  Naming naming_;
  TrashBin trash_;
  TempCleaner cleaner_;
  SecurityChecks checks_;
  std::vector<std::shared_ptr<core::Preparer>> preview_;
  core::Duration maint_delay_ = std::chrono::minutes(5);
  core::Duration maint_every_ = std::chrono::hours(24);

  std::mutex life_mu_;  // guards closed_, running_, cancel_, loop_
  bool closed_ = false;
  bool running_ = false;
  core::CancelFunc cancel_;
  std::thread loop_;

  std::atomic<int64_t> passes_{0};  // maintenance passes begun, for tests
};

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::MaintenanceReport);
