// The task routes of the API server: listing (with paging in the fixed order of statuses), adding
// one task or a batch, probing a link, reading, changing, verifying and removing one task, its log
// and its files, the four actions on one task, bulk actions, pause-all and resume-all, and purging
// the history. Each handler checks its input before it calls the engine's Manager, so a refused
// request changes nothing; engine errors go through the failure answer, except a duplicate
// add, answered 409 with the task that holds the link.
//
// Callers on the remote listener may neither configure the post actions that act on this machine
// nor name a folder outside the configured download folders (remote_guard.h).
//
// Thread-safety: the handlers keep no state of their own and run on any number of request threads
// at once; the engine and the store serialise their work.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/remote_targets.h"
#include "apiutil/http.h"
#include "config/manager.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/requests.h"
#include "core/settings.h"

namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::api {

class ErrorAnswers;
class RouteList;

inline constexpr size_t kMaxBulkIDs = 100'000;
inline constexpr size_t kMaxFileSelections = 100'000;
inline constexpr int64_t kDefaultTaskLogLimit = 200;
inline constexpr int64_t kMaxTaskLogLimit = 1000;
inline constexpr int64_t kMaxPurgeDays = 36'500;

class TaskRoutes {
 public:
  struct Deps {
    core::Manager& manager;
    config::Manager& settings;
    store::Store* store = nullptr;  // may be null
    // Null: the history purge goes to the store.
    std::function<core::Result<int64_t>(const core::Context&, core::Time)> purge_history;
    const HostResolver& resolve_host;
    const core::Clock& clock;
    core::Logger log;
    const ErrorAnswers& errors;
  };
  explicit TaskRoutes(Deps deps);

  void Register(RouteList& routes);

  // GET /tasks (history false) and GET /history (history true).
  void ListTasks(apiutil::ResponseWriter& w, apiutil::Request& r, bool history);
  // The page of a listing sorted by status: one count per status, then the pages of the statuses
  // the window covers, each newest first. The total is the sum of the counts.

  void HandleAddTask(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleAddBatch(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleProbe(apiutil::ResponseWriter& w, apiutil::Request& r);

  void HandleGetTask(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePatchTask(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleDeleteTask(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleVerifyTask(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleTaskLog(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleTaskFiles(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleSetTaskFiles(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleBulk(apiutil::ResponseWriter& w, apiutil::Request& r);
  // A remote caller's removal with the files: tasks whose folder lies outside the download folders
  // are removed without their files, named in filesKept.
  void BulkRemoveForRemote(apiutil::ResponseWriter& w, apiutil::Request& r,
                           core::BulkActionRequest request);
  void HandlePauseAll(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleResumeAll(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePurgeHistory(apiutil::ResponseWriter& w, apiutil::Request& r);

  // With the media cookies policy "never", an add from the extension's video button or popup loses
  // its cookies (logged); any other add is left alone.
  void ApplyOrigin(core::AddRequest& request, const core::Settings& settings);

  // Records removed by the purge function of the options, else by the store; 501 without either.
  core::Result<int64_t> PurgeHistory(apiutil::Request& r, core::Time cutoff);

 private:
  void WriteDuplicate(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err,
                      const core::AddRequest& request);
  void FailProbe(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err);
  void Fail(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err);

  Deps deps_;
  // 1 January 2200: a purge with it removes every purgeable record.
  const core::Time far_future_;
};

}  // namespace dovrik::api
