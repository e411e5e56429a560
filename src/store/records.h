// Records of the store package itself: trash records, duplicate sets and the summary of what the
// database holds. File organization and the API's privacy routes read and show them. Plain values;
// copy freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::store {

// A file moved into the program's trash folder.
struct TrashItem {
  std::string id;  // a NewID id when added without one
  core::TaskID task_id;
  std::string name;
  std::string original_path;
  std::string trash_path;
  int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  core::Time deleted_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("taskId", task_id, core::kOmitEmpty);
    v("name", name);
    v("originalPath", original_path);
    v("trashPath", trash_path);
    v("size", size);
    v("sha256", sha256, core::kOmitEmpty);
    v("deletedAt", deleted_at);
  }
};

// Completed tasks whose content has the same SHA-256, newest first.
struct DuplicateSet {
  std::string sha256;
  int64_t size = 0;                 // of the newest task
  std::vector<core::TaskID> tasks;  // at most 100, never empty
  std::vector<std::string> paths;   // the file of each task, "" when it has none

  template <class V>
  void Fields(V& v) {
    v("sha256", sha256);
    v("size", size);
    v("tasks", tasks);
    v("paths", paths);
  }
};

// A task, whether it completed, and its file ("" when it has none).
struct TaskFile {
  core::TaskID id;
  bool completed = false;
  std::string path;

  bool operator==(const TaskFile&) const = default;
};

// What the database holds, for the privacy summary.
struct DataCounts {
  int64_t tasks = 0;
  int64_t history_records = 0;          // completed or archived tasks
  int64_t tasks_with_session_data = 0;  // tasks with sealed cookies, headers or URL passwords
  int64_t task_log_lines = 0;
  int64_t engine_log_lines = 0;
  int64_t network_errors = 0;
  int64_t stats_days = 0;
  int64_t trash_items = 0;

  template <class V>
  void Fields(V& v) {
    v("tasks", tasks);
    v("historyRecords", history_records);
    v("tasksWithSessionData", tasks_with_session_data);
    v("taskLogLines", task_log_lines);
    v("engineLogLines", engine_log_lines);
    v("networkErrors", network_errors);
    v("statsDays", stats_days);
    v("trashItems", trash_items);
  }
};

}  // namespace dovrik::store

DOVRIK_JSON_CODEC(dovrik::store::TrashItem);
DOVRIK_JSON_CODEC(dovrik::store::DuplicateSet);
DOVRIK_JSON_CODEC(dovrik::store::DataCounts);
