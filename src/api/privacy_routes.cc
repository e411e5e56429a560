/*
 * Answers what data is kept and erases it by category. The summary gathers counts from the store,
 * the credential store and the sessions, and sizes from DirUsage. Clearing runs the requested
 * steps one after another and collects their errors instead of stopping, then compacts the
 * database and answers with the first error. The store and the credentials may be absent, so both
 * handlers adapt to what is there.
 */
#include "api/privacy_routes.h"

#include <filesystem>

#include "api/decode.h"
#include "api/privacy_files.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "netx/factory.h"
#include "security/credentials.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::api {

namespace {

// Tasks listed per round in ClearSessionData; the step of the offset and the limit must stay
// equal, or tasks are skipped or repeated.
constexpr int64_t kPrivacyPage = 1000;
constexpr size_t kFailedIDsShown = 5;

// The categories to erase, with their JSON names. A category left out stays false, so "{}" erases
// nothing and still succeeds.
struct PrivacyClear {
  bool history = false;
  bool logs = false;
  bool session_data = false;
  bool credentials = false;
  template <class V>
  void Fields(V& v) {
    v("history", history);
    v("logs", logs);
    v("sessionData", session_data);
    v("credentials", credentials);
  }
};

// An empty data folder gives an empty result, not the relative path "trash", which would be looked
// up in the working directory. DirUsage then counts zero and the summary leaves the path out.
std::string TrashFolder(const config::Paths& paths) {
  return paths.data.empty() ? std::string()
                            : (std::filesystem::path(paths.data) / "trash").string();
}

}  // namespace

void PrivacyRoutes::Register(RouteList& routes) {
  routes.Handle("GET", "/privacy/data", Bind(this, &PrivacyRoutes::HandlePrivacyData),
                /*local=*/true);
  routes.Handle("POST", "/privacy/clear", Bind(this, &PrivacyRoutes::HandlePrivacyClear),
                /*local=*/true);
}

// Sources that are absent leave their keys out of the answer. A store or credential store that is
// present but fails to read fails the whole request, so a partial summary is not mistaken for a
// complete one.
void PrivacyRoutes::HandlePrivacyData(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::Json out = core::Json::object();
  std::optional<store::DataCounts> counts;
  int64_t db_size = 0;
  if (deps_.store != nullptr) {
    auto read = deps_.store->Maintenance().Counts(r.Context());
    if (!read) return deps_.errors.Fail(r, w, read.error());
    counts = *read;
    auto size = deps_.store->Maintenance().DiskUsage();
    if (!size) return deps_.errors.Fail(r, w, size.error());
    db_size = *size;
    out["tasks"] = counts->tasks;
    out["historyRecords"] = counts->history_records;
    out["tasksWithSessionData"] = counts->tasks_with_session_data;
    out["taskLogLines"] = counts->task_log_lines;
    out["engineLogLines"] = counts->engine_log_lines;
    out["networkErrors"] = counts->network_errors;
    out["statsDays"] = counts->stats_days;
  } else {
    // Only the total is wanted, so one task is enough. If the listing fails, the key is left out.
    core::TaskFilter one;
    one.limit = 1;
    if (auto page = deps_.manager.Tasks().ListTasks(one)) out["tasks"] = page->total;
  }
  // The cast gives null both when there are no credentials and when the object is of another type;
  // the count is then left out.
  if (auto* creds = dynamic_cast<security::CredentialStore*>(deps_.credentials.get())) {
    auto list = creds->List(r.Context());
    if (!list) return deps_.errors.Fail(r, w, list.error());
    out["credentials"] = static_cast<int64_t>(list->size());
  }
  out["remoteSessions"] = static_cast<int64_t>(deps_.sessions.SessionCount());
  // Kept apart from the other counts because the keys come out in the order they are added, and
  // the tests compare that order.
  if (counts) {
    out["databaseSize"] = db_size;
    out["trashItems"] = counts->trash_items;
  }
  std::string trash = TrashFolder(deps_.paths);
  // Both walks stop at kMaxWalkEntries entries, so for a huge folder the sizes are lower bounds.
  DirUsageTotals trash_usage = DirUsage(trash);
  DirUsageTotals log_usage = DirUsage(deps_.paths.logs);
  out["trashSize"] = trash_usage.bytes;
  out["trashFiles"] = trash_usage.files;
  out["logsSize"] = log_usage.bytes;
  out["logFiles"] = log_usage.files;
  core::Json paths = core::Json::object();
  if (!deps_.paths.config.empty()) paths["config"] = deps_.paths.config;
  if (!deps_.paths.data.empty()) paths["data"] = deps_.paths.data;
  if (!deps_.paths.cache.empty()) paths["cache"] = deps_.paths.cache;
  if (!deps_.paths.logs.empty()) paths["logs"] = deps_.paths.logs;
  if (!trash.empty()) paths["trash"] = trash;
  if (deps_.store != nullptr) paths["database"] = deps_.store->Path();
  out["paths"] = std::move(paths);
  apiutil::WriteJSON(w, 200, out);
}

// A step that fails does not keep later ones from running, so as much as possible is erased. The
// request succeeds only if no step failed.
void PrivacyRoutes::HandlePrivacyClear(apiutil::ResponseWriter& w, apiutil::Request& r) {
  PrivacyClear in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return deps_.errors.Fail(r, w, res.error());
  const core::Context& ctx = r.Context();
  std::vector<core::Error> failures;
  // Ignores an empty error and otherwise puts the step in front, as in "history: conflict: purge
  // refused".
  auto note = [&](std::string_view step, const core::Error& e) {
    if (e) failures.push_back(core::Wrap(e, step));
  };
  // Turns results of different value types into a plain error, empty on success, so that note can
  // take them all.
  auto err_of = [](const auto& result) { return result ? core::Error() : result.error(); };
  store::Store* db = deps_.store;
  if (in.history) {
    core::Time now = deps_.clock.Now();
    // The callback has precedence over the store. With neither, the step is reported as not
    // available.
    if (deps_.purge_history) {
      note("history", err_of(deps_.purge_history(ctx, now)));
    } else if (db != nullptr) {
      note("history", err_of(db->Maintenance().PurgeHistory(ctx, now)));
    } else {
      note("history", core::Annotate(core::ErrFeatureNotAvailable, "history purge"));
    }
    // Runs even if the purge above failed.
    if (db != nullptr) note("statistics", err_of(db->Maintenance().ClearStats(ctx)));
  }
  if (in.logs) {
    if (db != nullptr) {
      note("logs", err_of(db->Maintenance().ClearLogs(ctx)));
      note("network errors", err_of(db->Maintenance().ClearNetworkErrors(ctx)));
    }
    note("log files", err_of(ClearLogFiles(deps_.paths.logs)));
  }
  if (in.session_data) note("session data", err_of(ClearSessionData(ctx)));
  if (in.credentials) note("credentials", err_of(ClearCredentials(ctx)));
  // Deleting rows leaves the database file at its size, so compacting comes after the deletions,
  // even when one of them failed. Clearing credentials alone does not trigger it.
  if (db != nullptr && (in.history || in.logs || in.session_data)) {
    note("compacting the database", err_of(db->Maintenance().Vacuum(ctx)));
  }
  // The first failure in step order decides the status and message. The log line below is reached
  // only when no step failed.
  if (!failures.empty()) return deps_.errors.Fail(r, w, failures.front());
  deps_.log.Info("api: private data cleared", {{"history", in.history},
                                          {"logs", in.logs},
                                          {"sessionData", in.session_data},
                                          {"credentials", in.credentials}});
  apiutil::NoContent(w);
}

// Works in two passes: first task by task through the engine, then over the whole store. A task
// that fails is noted and the loop goes on, but a listing that fails ends the function before the
// second pass.
core::Result<void> PrivacyRoutes::ClearSessionData(const core::Context& ctx) {
  core::TaskContents* clearer = deps_.secrets;
  std::vector<std::string> failed;
  core::Error first;
  for (int64_t offset = 0;; offset += kPrivacyPage) {
    core::TaskFilter filter;
    // With the oldest first, tasks created during the walk land at the end and do not shift the
    // pages still to be read.
    filter.sort = "createdAt";
    filter.order = "asc";
    filter.offset = offset;
    filter.limit = kPrivacyPage;
    auto page = deps_.manager.Tasks().ListTasks(filter);
    if (!page) return core::Fail(page.error());
    if (page->tasks.empty()) break;
    for (const core::Task& task : page->tasks) {
      if (!task.has_secrets) continue;
      core::Error e;
      if (clearer != nullptr) {
        auto done = clearer->ClearTaskSecrets(ctx, task.id);
        if (!done) e = done.error();
      } else {
        core::TaskPatch patch;
        core::StringMap headers;
        // The patch carries the headers to keep, so those that are not sensitive have to be copied
        // into it.
        for (const auto& [name, value] : task.options.headers) {
          if (!security::IsSensitiveKey(name)) headers[name] = value;
        }
        patch.headers = std::move(headers);
        patch.cookies = std::string();
        auto done = deps_.manager.Tasks().UpdateTask(ctx, task.id, patch);
        if (!done) e = done.error();
      }
      if (e) {
        // Only the first error is kept for the message; the ids of the failed tasks are collected.
        if (!first) first = e;
        failed.push_back(task.id);
      }
    }
    // With 2500 tasks the offsets are 0, 1000 and 2000, and 3000 >= 2500 ends the loop. Exactly
    // 1000 tasks end it after one page, without an extra empty listing.
    if (offset + kPrivacyPage >= page->total) break;
  }
  std::vector<core::Error> errs;
  if (deps_.store != nullptr) {
    // Runs whether or not single tasks failed above.
    if (auto cleared = deps_.store->Maintenance().ClearAllSecrets(ctx); !cleared)
      errs.push_back(cleared.error());
  }
  if (!failed.empty()) {
    // With 8 failures the message gives the number 8 but lists the first 5 ids.
    std::vector<std::string> shown(failed.begin(),
                                   failed.begin() + std::min(failed.size(), kFailedIDsShown));
    errs.push_back(core::WithMessage(
        core::ErrConflict,
        fmt::format("{}: the session data of {} task(s) could not be cleared ({}): {}",
                    core::ErrConflict.Message(), failed.size(), fmt::join(shown, ", "),
                    first.Message())));
  }
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

core::Result<void> PrivacyRoutes::ClearCredentials(const core::Context& ctx) {
  auto* creds = dynamic_cast<security::CredentialStore*>(deps_.credentials.get());
  if (creds == nullptr)
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "credential storage"));
  auto list = creds->List(ctx);
  if (!list) return core::Fail(list.error());
  std::vector<core::Error> errs;
  for (const core::Credential& c : *list) {
    // A credential already gone when its turn comes counts as deleted, and other errors do not
    // stop the loop.
    if (auto deleted = creds->Delete(ctx, c.id); !deleted && !core::Is(deleted.error(), core::ErrNotFound)) {
      errs.push_back(deleted.error());
    }
  }
  // Done even if some deletions failed, since others may have succeeded. An empty list changes
  // nothing and skips it.
  if (!list->empty()) deps_.net.Invalidate();
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

}  // namespace dovrik::api
