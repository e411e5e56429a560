// The privacy routes: what personal data the daemon keeps (counts, sizes, folders) and erasing it
// by category. Local listener only.
#include <filesystem>

#include "api/decode.h"
#include "api/privacy_files.h"
#include "api/server.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "netx/factory.h"
#include "security/credentials.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::api {

namespace {

constexpr int64_t kPrivacyPage = 1000;
constexpr size_t kFailedIDsShown = 5;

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

std::string TrashFolder(const config::Paths& paths) {
  return paths.data.empty() ? std::string()
                            : (std::filesystem::path(paths.data) / "trash").string();
}

}  // namespace

void Server::RegisterPrivacyRoutes() {
  auto bind = [this](void (Server::*method)(apiutil::ResponseWriter&, apiutil::Request&)) {
    return [this, method](apiutil::ResponseWriter& w, apiutil::Request& r) { (this->*method)(w, r); };
  };
  Handle("GET", "/privacy/data", bind(&Server::HandlePrivacyData), /*local=*/true);
  Handle("POST", "/privacy/clear", bind(&Server::HandlePrivacyClear), /*local=*/true);
}

void Server::HandlePrivacyData(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::Json out = core::Json::object();
  std::optional<store::DataCounts> counts;
  int64_t db_size = 0;
  if (opts_.store != nullptr) {
    auto read = opts_.store->Maintenance().Counts(r.Context());
    if (!read) return Fail(r, w, read.error());
    counts = *read;
    auto size = opts_.store->Maintenance().DiskUsage();
    if (!size) return Fail(r, w, size.error());
    db_size = *size;
    out["tasks"] = counts->tasks;
    out["historyRecords"] = counts->history_records;
    out["tasksWithSessionData"] = counts->tasks_with_session_data;
    out["taskLogLines"] = counts->task_log_lines;
    out["engineLogLines"] = counts->engine_log_lines;
    out["networkErrors"] = counts->network_errors;
    out["statsDays"] = counts->stats_days;
  } else {
    core::TaskFilter one;
    one.limit = 1;
    if (auto page = opts_.manager->Tasks().ListTasks(one)) out["tasks"] = page->total;
  }
  if (auto* creds = dynamic_cast<security::CredentialStore*>(opts_.credentials.get())) {
    auto list = creds->List(r.Context());
    if (!list) return Fail(r, w, list.error());
    out["credentials"] = static_cast<int64_t>(list->size());
  }
  out["remoteSessions"] = static_cast<int64_t>(auth_->SessionCount());
  if (counts) {
    out["databaseSize"] = db_size;
    out["trashItems"] = counts->trash_items;
  }
  std::string trash = TrashFolder(opts_.paths);
  DirUsageTotals trash_usage = DirUsage(trash);
  DirUsageTotals log_usage = DirUsage(opts_.paths.logs);
  out["trashSize"] = trash_usage.bytes;
  out["trashFiles"] = trash_usage.files;
  out["logsSize"] = log_usage.bytes;
  out["logFiles"] = log_usage.files;
  core::Json paths = core::Json::object();
  if (!opts_.paths.config.empty()) paths["config"] = opts_.paths.config;
  if (!opts_.paths.data.empty()) paths["data"] = opts_.paths.data;
  if (!opts_.paths.cache.empty()) paths["cache"] = opts_.paths.cache;
  if (!opts_.paths.logs.empty()) paths["logs"] = opts_.paths.logs;
  if (!trash.empty()) paths["trash"] = trash;
  if (opts_.store != nullptr) paths["database"] = opts_.store->Path();
  out["paths"] = std::move(paths);
  apiutil::WriteJSON(w, 200, out);
}

void Server::HandlePrivacyClear(apiutil::ResponseWriter& w, apiutil::Request& r) {
  PrivacyClear in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  const core::Context& ctx = r.Context();
  std::vector<core::Error> failures;
  auto note = [&](std::string_view step, const core::Error& e) {
    if (e) failures.push_back(core::Wrap(e, step));
  };
  auto err_of = [](const auto& result) { return result ? core::Error() : result.error(); };
  store::Store* db = opts_.store;
  if (in.history) {
    core::Time now = clock_->Now();
    if (opts_.purge_history) {
      note("history", err_of(opts_.purge_history(ctx, now)));
    } else if (db != nullptr) {
      note("history", err_of(db->Maintenance().PurgeHistory(ctx, now)));
    } else {
      note("history", core::Annotate(core::ErrFeatureNotAvailable, "history purge"));
    }
    if (db != nullptr) note("statistics", err_of(db->Maintenance().ClearStats(ctx)));
  }
  if (in.logs) {
    if (db != nullptr) {
      note("logs", err_of(db->Maintenance().ClearLogs(ctx)));
      note("network errors", err_of(db->Maintenance().ClearNetworkErrors(ctx)));
    }
    note("log files", err_of(ClearLogFiles(opts_.paths.logs)));
  }
  if (in.session_data) note("session data", err_of(ClearSessionData(ctx)));
  if (in.credentials) note("credentials", err_of(ClearCredentials(ctx)));
  if (db != nullptr && (in.history || in.logs || in.session_data)) {
    note("compacting the database", err_of(db->Maintenance().Vacuum(ctx)));
  }
  if (!failures.empty()) return Fail(r, w, failures.front());
  log_.Info("api: private data cleared", {{"history", in.history},
                                          {"logs", in.logs},
                                          {"sessionData", in.session_data},
                                          {"credentials", in.credentials}});
  apiutil::NoContent(w);
}

core::Result<void> Server::ClearSessionData(const core::Context& ctx) {
  core::TaskContents* clearer = opts_.secrets;
  std::vector<std::string> failed;
  core::Error first;
  for (int64_t offset = 0;; offset += kPrivacyPage) {
    core::TaskFilter filter;
    filter.sort = "createdAt";
    filter.order = "asc";
    filter.offset = offset;
    filter.limit = kPrivacyPage;
    auto page = opts_.manager->Tasks().ListTasks(filter);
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
        for (const auto& [name, value] : task.options.headers) {
          if (!security::IsSensitiveKey(name)) headers[name] = value;
        }
        patch.headers = std::move(headers);
        patch.cookies = std::string();
        auto done = opts_.manager->Tasks().UpdateTask(ctx, task.id, patch);
        if (!done) e = done.error();
      }
      if (e) {
        if (!first) first = e;
        failed.push_back(task.id);
      }
    }
    if (offset + kPrivacyPage >= page->total) break;
  }
  std::vector<core::Error> errs;
  if (opts_.store != nullptr) {
    if (auto cleared = opts_.store->Maintenance().ClearAllSecrets(ctx); !cleared)
      errs.push_back(cleared.error());
  }
  if (!failed.empty()) {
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

core::Result<void> Server::ClearCredentials(const core::Context& ctx) {
  auto* creds = dynamic_cast<security::CredentialStore*>(opts_.credentials.get());
  if (creds == nullptr)
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "credential storage"));
  auto list = creds->List(ctx);
  if (!list) return core::Fail(list.error());
  std::vector<core::Error> errs;
  for (const core::Credential& c : *list) {
    if (auto deleted = creds->Delete(ctx, c.id); !deleted && !core::Is(deleted.error(), core::ErrNotFound)) {
      errs.push_back(deleted.error());
    }
  }
  if (!list->empty()) net_->Invalidate();
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

}  // namespace dovrik::api
