// Adding tasks: one or a batch, each prepared (validated, checked for duplicates, its documents
// copied, its preparers run; no engine-wide lock, may be slow) and then committed under add_mu_
// (a last duplicate check, the write, the live entry, task.added). It also answers which stored
// credential a task may name, for the adds and for the engine's other checks. add_mu_ is taken
// after the per-task locks of the adds and before the queue book's changes_mu_ (the whole order:
// engine/internal/state.h).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/queue_book.h"
#include "engine/registry.h"
#include "engine/task_log_writer.h"

namespace dovrik::config {
class Manager;
}  // namespace dovrik::config

namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::engine::internal {

class Scheduler;

class Adding final {
 public:
  // What the engine's wiring hands the adds.
  struct Parts {
    LiveTable& table;
    TaskWriter& writer;
    core::Bus& bus;
    TaskLogWriter& logs;
    Registry& hooks;
    QueueBook& queues;
    store::Store& store;
    config::Manager& cfg;
    const core::Clock& clock;
    const core::Logger& log;
    std::shared_ptr<core::CredentialStore> credentials;  // null: none
    std::string data_dir;  // where the document copies go ("": none configured)
    // Called at each named point of an add; tests set it after the engine is made.
    const std::function<void(std::string_view point)>& stage_hook;
    // ErrClosed once the engine is closing.
    std::function<core::Result<void>()> check_open;
  };
  Adding(Parts parts, Scheduler& scheduler);

  core::Result<core::Task> AddTask(const core::Context& ctx, const core::AddRequest& request)
      EXCLUDES(add_mu_, live_lock);
  core::Result<core::BatchAddResult> AddTasks(const core::Context& ctx,
                                              const core::BatchAddRequest& request)
      EXCLUDES(add_mu_, live_lock);

  // Whether the dependencies are all completed; an id in pending is a task being added, not yet
  // completed. An unknown id is a ValidationError on "dependsOn".
  core::Result<bool> DepsCompleted(const core::Context& ctx, const std::vector<core::TaskID>& deps,
                                   const std::set<core::TaskID>& pending) EXCLUDES(live_lock);
  void Notify(std::string_view level, std::string_view title, std::string_view body,
              const core::TaskID& task_id, std::string_view action);
  // Whether the stored credential id may authenticate a download of url; refusals are
  // ValidationErrors on field.
  core::Result<void> CheckCredential(const core::Context& ctx, const std::string& field,
                                     std::string_view id, std::string_view url);
  // The id a transfer may use: empty for an archive credential, which only extraction uses.
  std::string TransferCredentialID(const core::Context& ctx, std::string_view id);

 private:
  struct PendingAdd {
    std::unique_ptr<core::Task> t;
    std::string policy;                // skip, ask, allow or empty
    std::vector<std::string> written;  // document copies, removed when the add fails
    bool notify = false;
    bool start = false;
    core::TaskID seq_prev;
    size_t slot = 0;
    std::string norm;  // the URL's duplicate key
    std::shared_ptr<Entry> entry;
    core::Task ret;
    core::Error err;
  };
  // The id of a task that already has url ("" for none).
  using URLFinder = std::function<core::Result<core::TaskID>(const std::string& url)>;
  core::Result<PendingAdd> PrepareAdd(const core::Context& ctx, const URLFinder& find,
                                      const std::set<core::TaskID>& pending,
                                      const core::AddRequest& request) EXCLUDES(live_lock);
  // Sets ret or err on every add.
  void CommitAdds(const core::Context& ctx, std::vector<PendingAdd>& adds)
      EXCLUDES(add_mu_, live_lock);
  // Makes a link of a chain follow pred in place of its predecessor, which was dropped; a task
  // waiting only for what is now done is ready.
  void RelinkSequential(const core::Context& ctx, PendingAdd& add, const core::TaskID& pred,
                        const std::set<core::TaskID>& pending) EXCLUDES(live_lock);
  core::Result<core::TaskID> FindURL(const core::Context& ctx, const std::string& url)
      EXCLUDES(live_lock);
  std::set<core::TaskID> FailedInMemory() const EXCLUDES(live_lock);
  core::Result<void> RunPreparers(const core::Context& ctx, core::Task& task,
                                  core::AddRequest& request);
  core::Result<void> Revalidate(const core::Context& ctx, core::Task& task,
                                const core::Settings& settings) EXCLUDES(live_lock);
  core::Result<std::string> WriteMetaFile(std::string_view folder, std::string_view name,
                                          const core::Bytes& bytes);

  LiveTable& table_;
  TaskWriter& writer_;
  core::Bus& bus_;
  TaskLogWriter& logs_;
  Registry& hooks_;
  QueueBook& queues_;
  store::Store& store_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Logger& log_;
  std::shared_ptr<core::CredentialStore> credentials_;
  std::string data_dir_;
  const std::function<void(std::string_view point)>& stage_hook_;
  std::function<core::Result<void>()> check_open_;
  Scheduler& scheduler_;

  core::Mutex add_mu_ ACQUIRED_BEFORE(live_lock);
};

}  // namespace dovrik::engine::internal
