// The tasks part of a Store: tasks and their sealed secrets, the duplicate lookups and the task
// lists. Reached as store.Tasks(); safe from any thread, as the store is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/task.h"
#include "store/internal/part.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace dovrik::store {

namespace internal {
class Secrets;
}

class TaskStore : public internal::Part {
 public:
  TaskStore(internal::Connections& db, internal::Secrets& secrets) : Part(db), secrets_(secrets) {}

  [[nodiscard]] core::Result<void> SaveTask(const core::Context& ctx, const core::Task& task);
  // All or nothing, in one transaction; the caller's tasks are not changed. The resume states of
  // drop_states are deleted in that same transaction, so that a task stored as finished never
  // keeps a checkpoint, nor loses it while it is not.
  [[nodiscard]] core::Result<void> SaveTasks(const core::Context& ctx,
                                             const std::vector<const core::Task*>& tasks,
                                             const std::vector<core::TaskID>& drop_states = {});
  [[nodiscard]] core::Result<void> SaveTasks(const core::Context& ctx,
                                             const std::vector<core::Task>& tasks);
  // Replaces the sealed secrets of an existing task; empty secrets clear them.
  [[nodiscard]] core::Result<void> SetSecrets(const core::Context& ctx, const core::TaskID& id,
                                              const core::TaskSecrets* secrets);
  [[nodiscard]] core::Result<void> ClearSecrets(const core::Context& ctx, const core::TaskID& id);
  // The full task with segments and, when they open, its secrets; ErrTaskNotFound when missing.
  [[nodiscard]] core::Result<core::Task> GetTask(const core::Context& ctx, const core::TaskID& id);
  // The tasks found, in the order of ids; unknown ids are skipped.
  [[nodiscard]] core::Result<std::vector<core::Task>> GetTasks(
      const core::Context& ctx, const std::vector<core::TaskID>& ids);
  // The ids of the tasks in any of statuses, newest first (as a list by creation time), read
  // without mapping the file: a start-up that loads every unfinished task asks for them once.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> IDsWithStatus(
      const core::Context& ctx, const std::vector<core::Status>& statuses);
  [[nodiscard]] core::Result<void> DeleteTask(const core::Context& ctx, const core::TaskID& id);
  // The number of task rows deleted; their logs, secrets and resume state go with them.
  [[nodiscard]] core::Result<int64_t> DeleteTasks(const core::Context& ctx,
                                                  const std::vector<core::TaskID>& ids);

  // Duplicate lookups (keys by NormalizeURL), newest first; failed tasks are no duplicates.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> FindByURL(const core::Context& ctx,
                                                                  std::string_view link);
  // Duplicate key to the newest matching task.
  [[nodiscard]] core::Result<std::map<std::string, core::TaskID>> FindByURLs(
      const core::Context& ctx, const std::vector<std::string>& links);
  // Tasks with that content, newest first; at most limit ids when limit is 0 or more.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> FindBySHA256(const core::Context& ctx,
                                                                     std::string_view sha256,
                                                                     int64_t limit = -1);
  // The same tasks with their files and whether each completed, read without decoding them.
  [[nodiscard]] core::Result<std::vector<TaskFile>> TaskFilesBySHA256(const core::Context& ctx,
                                                                      std::string_view sha256,
                                                                      int64_t limit = -1);
  // The same rows handed to fn one at a time while it returns true, the path read for completed
  // tasks only (none for the others), so that a caller looking for a finished copy reads no more
  // rows than it takes. fn runs inside the read and must not call the store.
  [[nodiscard]] core::Result<void> WalkTaskFilesBySHA256(
      const core::Context& ctx, std::string_view sha256, int64_t limit,
      const std::function<bool(const TaskFile&)>& fn);

  // Task lists. Filters, sorts and pages over indexed columns; the count and the page come from one
  // snapshot. A query searches the full-text index by word prefixes (or as FTS5 syntax when it
  // looks like it) and falls back to substring matching when FTS5 refuses it. Validation errors
  // on "sort" and "order". The store sets no default and no maximum page size: a limit of 0 or
  // less lists every match, so a caller that passes outside input must cap the limit itself.
  [[nodiscard]] core::Result<core::TaskPage> ListTasks(const core::Context& ctx,
                                                       const core::TaskFilter& filter);
  // The ids of the tasks ListTasks lists for the same filter, in its order, without reading the
  // tasks themselves.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> ListTaskIDs(
      const core::Context& ctx, const core::TaskFilter& filter);

 private:
  core::Result<core::Task> ScanFullTask(const Stmt& row);
  core::Result<std::vector<core::TaskID>> FindIDs(const core::Context& ctx, std::string_view sql,
                                                  std::string_view arg,
                                                  std::optional<int64_t> limit = std::nullopt,
                                                  bool mapped = true);

  internal::Secrets& secrets_;
};

}  // namespace dovrik::store
