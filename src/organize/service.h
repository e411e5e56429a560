// The organize service: the one object behind the "organize" feature. It holds what every part of
// file organization needs (the settings getter, the task store, the engine's Manager, the per-user
// folders, the logger, the clock and the antivirus scanner cache), hands the engine its plug-ins
// (the organize preparer; the finalizers and the security checks join it), and runs the daily
// maintenance on a thread of its own.
//
// The daemon calls New, gives the plug-ins to the engine, then Start, and Close at shutdown (or
// when Start fails). The plug-ins stay usable after Close; only the maintenance loop stops.
//
// Locking: life_mu_ guards the life cycle (closed_, running_, cancel_, loop_) and is never held
// while the loop is awaited. scan_mu_ guards the scanner cache and is held for the whole of
// AVScanner, the factory's call included, so a scanner is built once per distinct settings value.
// Everything else is set by New and only read afterwards, from any thread.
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
#include "organize/cleanup.h"
#include "organize/preview.h"
#include "organize/task_files.h"
#include "organize/trash.h"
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

using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;
using ScannerFactory =
    std::function<std::shared_ptr<security::Scanner>(const core::AVSettings& settings)>;

struct Options {
  SettingsFunc settings;             // required
  store::Store* store = nullptr;     // required; must outlive the service
  core::Manager* manager = nullptr;  // may be absent
  // The engine's optional parts, each may be absent: the registry where the "antivirus"
  // capability is computed, and the outputs of an unfinished task (its task files without).
  core::CapabilityRegistry* capabilities = nullptr;
  core::TaskOutputsLister* outputs = nullptr;
  config::Paths paths;               // data must be an absolute folder
  // A fixed scanner, used only without a factory.
  std::shared_ptr<security::Scanner> scanner;
  ScannerFactory scanner_factory;
  // Extra preparers that previews run (the automation rules); absent entries are skipped.
  std::vector<std::shared_ptr<core::Preparer>> preview;
  std::optional<core::Logger> logger;      // absent: the process-wide default logger
  const core::Clock* clock = nullptr;      // absent: the system clock
  std::optional<platform::Zone> location;  // absent: the machine's local zone
};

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

class Service : public apiutil::Module, public std::enable_shared_from_this<Service> {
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

  // The scanner for av: the fixed one without a factory, else the one the factory built for these
  // settings, built again only when a member differs from the last ones (the argument list
  // compared element by element).
  std::shared_ptr<security::Scanner> AVScanner(const core::AVSettings& av);

  // The organize preparer ("organize", order 300) over this service.
  std::shared_ptr<core::Preparer> Preparer();

  // The number the next task added to folder gets from its counter: only read (preview) or taken.
  [[nodiscard]] core::Result<int64_t> NextCounter(const core::Context& ctx,
                                                  const std::string& folder, bool preview);

  // Decides category, folder and name of a new task (the preparer's work); with preview the
  // counters are only read. request may be null. Fails only when a counter cannot be taken.
  [[nodiscard]] core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                                           const core::AddRequest* request, bool preview);

  // The security preparer ("organize-security", order 900): the name cleaned of bidirectional
  // controls and judged by name and MIME type. Never refuses an add.
  std::shared_ptr<core::Preparer> SecurityPreparer();

  // The two finalizers in order: "organize" (200: name fixing, template again, duplicates) and
  // "organize-security" (300: mark of the web, inspection, scan and quarantine).
  std::vector<std::shared_ptr<core::Finalizer>> Finalizers();
  std::shared_ptr<core::Finalizer> SecurityFinalizer();

  // The organize finalizer's work; fails only with a cancelled context.
  [[nodiscard]] core::Result<void> FinalizeNames(const core::Context& ctx, core::Task& task,
                                                 core::FinalizeContext& fc);
  // The security finalizer's work; fails with a cancelled context, and with the task error of
  // kind corrupted, op "scan" when the antivirus detected a threat (the files then go to the
  // quarantine folder of the data folder).
  [[nodiscard]] core::Result<void> Secure(const core::Context& ctx, core::Task& task,
                                          core::FinalizeContext& fc);

  // What adding the link of request would decide (folder, name, category, rule, warnings), with
  // nothing added. Errors: validation errors on "url" (empty; invalid or a refused scheme) and
  // "size" (negative) with their texts in lang; a preview preparer's error, or the counter
  // lookup's, unchanged.
  [[nodiscard]] core::Result<PreviewResult> Preview(const core::Context& ctx, std::string_view lang,
                                                    const PreviewRequest& request);

  // Removes path with everything below it (nothing there is fine; a link is removed, not its
  // target); with passes above 0 every regular file is first overwritten that many times, renamed
  // to a random name and removed. Errors are task errors of op "delete"; a failing file stops the
  // walk and leaves the rest.
  [[nodiscard]] core::Result<void> RemovePath(const core::Context& ctx, const std::string& path,
                                              int passes);
  // One file overwritten (at least once), renamed to a random name when that name is free, removed.
  [[nodiscard]] core::Result<void> SecureDeleteFile(const core::Context& ctx,
                                                    const std::string& path, int passes);

  // The engine's trash handler: Trash for the paths of a task.
  feature::TrashFunc TrashHandler();
  // Disposes of paths of task (may be null): into the trash when organize.trash.enabled, else
  // deleted with organize.trash.secureDeletePasses overwrites. The paths are checked first, all or
  // nothing (unsafe_path, op "trash": "relative path", "path inside the Dovrik data or
  // configuration directory", "path outside the task directory", "a folder the download did not
  // create"); missing ones are skipped. Failures of single paths are joined.
  [[nodiscard]] core::Result<void> Trash(const core::Context& ctx,
                                         const std::vector<std::string>& paths,
                                         const core::Task* task);
  // The items, newest first.
  [[nodiscard]] core::Result<std::vector<TrashEntry>> ListTrash(const core::Context& ctx);
  // Moves an item back to its folder (made again when missing), beside whatever took its name;
  // the path it went to. Errors: the store's not-found error; unsafe_path (op "restore") for a
  // record outside the trash or an invalid original place; ErrConflict "…: the trashed file no
  // longer exists".
  [[nodiscard]] core::Result<std::string> RestoreTrash(const core::Context& ctx,
                                                       const std::string& id);
  // Deletes one item (secure: overwritten at least once); the bytes freed. A record pointing
  // outside the trash is dropped without touching anything.
  [[nodiscard]] core::Result<int64_t> DeleteTrash(const core::Context& ctx, const std::string& id,
                                                  bool secure);
  TrashSweep EmptyTrash(const core::Context& ctx, bool secure);
  // Deletes the items older than organize.trash.retentionDays calendar days (0: none), then the
  // unindexed folders of the trash untouched for 24 hours (their bytes count, not their number).
  TrashSweep PurgeTrash(const core::Context& ctx);

  // Removes the left-over working folders of tasks (dry_run: only reports them); the paths and
  // bytes. A failing folder is added to failures and the run goes on; a store failure ends it.
  [[nodiscard]] core::Result<CleanupResult> CleanupTemp(const core::Context& ctx, bool dry_run,
                                                        std::vector<core::Error>* failures);

  // The API routes: the trash, duplicates, the preview, moving and renaming task files.
  void RegisterRoutes(apiutil::Router& router) override;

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

  // The "antivirus" capability: scanning is on and the scanner for the current settings detects
  // an engine (in custom mode: its command is an absolute executable file).
  bool AntivirusAvailable();

  std::shared_ptr<const core::Settings> Settings() const { return settings_(); }
  const core::Logger& Log() const { return log_; }
  core::Time Now() const { return clock_->Now(); }
  const platform::Zone& Location() const { return zone_; }
  const std::string& DataDir() const { return data_dir_; }
  store::Store* Store() const { return store_; }
  core::Manager* Manager() const { return mgr_; }

 private:
  friend struct ServiceTesting;
  struct QuarantineMove {
    std::vector<std::string> moved;  // the new paths
    std::string folder;              // the task's quarantine folder; empty when none was made
    core::Error err;                 // every failure, joined
  };

  explicit Service(Options options);
  void Loop(const core::Context& ctx);

  void FixName(core::Task& task, core::FinalizeContext& fc, const core::Settings& s);
  void Dedupe(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc);
  // The extension HTTP gives mime_type, unless a file of that extension would be a program.
  std::string ContentTypeExt(std::string_view mime_type) const;
  // The task's template applied again to name with its stored time and counter; empty for none.
  std::string ReapplyTemplate(const core::Task& task, const std::string& name,
                              const core::Settings& s) const;
  core::Result<void> Scan(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc,
                          const std::vector<std::string>& files, const core::Settings& s,
                          bool forced);
  core::Result<void> Quarantine(const core::Context& ctx, core::Task& task,
                                core::FinalizeContext& fc, const security::ScanResult& result);
  core::Result<std::vector<std::string>> TempContainers(const core::Context& ctx,
                                                        const core::Settings& s);
  bool RemovableTemp(const core::Context& ctx, const std::string& path, const std::string& name,
                     bool in_temp_root, core::Duration age_limit, core::Time now);

  // The engine, or the feature-not-available error with its text in lang.
  core::Result<core::Manager*> EngineFor(std::string_view lang) const;
  // Whether path is or lies in the data or the configuration folder.
  bool ReservedDir(const std::string& path) const;
  std::string TrashRoot() const { return data_dir_ + "/trash"; }
  core::Result<void> MoveToTrash(const core::Context& ctx, const std::string& path,
                                 const core::Task* task);
  // The checked place of a record inside the trash, or empty.
  std::string ItemPath(const store::TrashItem& item) const;
  void RemoveItemDir(const store::TrashItem& item, const std::string& place) const;
  // Deletes one item and its record; the bytes freed. trash_mu_ held.
  core::Result<int64_t> DeleteItem(const core::Context& ctx, const store::TrashItem& item,
                                   int passes);
  // The overwrite passes of a delete: 0, or for a secure one the setting raised to at least 1.
  int DeletePasses(bool secure) const;
  // Deletes items in order, counting into out; false when the context ended first (its error is
  // then among the failures).
  bool DeleteItems(const core::Context& ctx, const std::vector<store::TrashItem>& items, int passes,
                   TrashSweep& out, std::vector<core::Error>& failures);
  int64_t RemoveOrphanTrash(const std::set<std::string>& indexed, core::Time now);

  QuarantineMove MoveToQuarantine(const core::Context& ctx, const core::Task& task,
                                  const std::vector<std::string>& files);

  // Set at construction.
  SettingsFunc settings_;
  store::Store* store_;
  core::Manager* mgr_;
  core::TaskOutputsLister* outputs_;
  config::Paths paths_;
  std::string data_dir_;  // paths_.data, cleaned
  core::Logger log_;
  const core::Clock* clock_;
  platform::Zone zone_;
  std::vector<std::shared_ptr<core::Preparer>> preview_;
  ScannerFactory scan_factory_;
  core::Duration maint_delay_ = std::chrono::minutes(5);
  core::Duration maint_every_ = std::chrono::hours(24);

  std::mutex scan_mu_;  // guards scanner_, scan_for_, scan_built_
  std::shared_ptr<security::Scanner> scanner_;
  core::AVSettings scan_for_;
  bool scan_built_ = false;

  std::mutex trash_mu_;  // serializes every change of the trash folder and its index

  std::mutex clean_mu_;  // one cleanup run at a time
  core::Duration orphan_grace_ = std::chrono::minutes(2);

  std::mutex life_mu_;  // guards closed_, running_, cancel_, loop_
  bool closed_ = false;
  bool running_ = false;
  core::CancelFunc cancel_;
  std::thread loop_;

  std::atomic<int64_t> passes_{0};  // maintenance passes begun, for tests
};

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::MaintenanceReport);
