// Queues and groups, the two records that organize tasks, and their patches. The engine keeps them,
// the store persists them whole as their JSON form, and the API shows them with the totals computed
// when they are read. Plain values; copy freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

// The built-in queue, which cannot be deleted.
inline constexpr std::string_view kMainQueueID = "main";

struct Queue {
  std::string id;
  std::string name;
  int64_t max_active = 0;   // most running tasks; below 1: no limit of its own
  bool sequential = false;  // one task at a time, in order
  Priority priority = kDefaultPriority;
  int64_t speed_limit = 0;  // bytes per second
  std::string dir;
  bool stopped = false;        // the queue starts no task
  std::string after_complete;  // "", notify, shutdown, sleep, hibernate or quit
  int64_t order = 0;           // position among the queues
  Time created_at{};
  std::map<Status, int64_t> counts;  // tasks per status, computed when read

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("maxActive", max_active);
    v("sequential", sequential);
    v("priority", priority);
    v("speedLimit", speed_limit);
    v("dir", dir, kOmitEmpty);
    v("stopped", stopped);
    v("afterComplete", after_complete, kOmitEmpty);
    v("order", order);
    v("createdAt", created_at);
    v("counts", counts, kOmitEmpty);
  }
};

struct QueuePatch {
  std::optional<std::string> name;
  std::optional<int64_t> max_active;
  std::optional<bool> sequential;
  std::optional<Priority> priority;
  std::optional<int64_t> speed_limit;
  std::optional<std::string> dir;
  std::optional<bool> stopped;
  std::optional<std::string> after_complete;
  std::optional<int64_t> order;

  template <class V>
  void Fields(V& v) {
    v("name", name, kOmitEmpty);
    v("maxActive", max_active, kOmitEmpty);
    v("sequential", sequential, kOmitEmpty);
    v("priority", priority, kOmitEmpty);
    v("speedLimit", speed_limit, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("stopped", stopped, kOmitEmpty);
    v("afterComplete", after_complete, kOmitEmpty);
    v("order", order, kOmitEmpty);
  }
};

struct Group {
  std::string id;
  std::string name;
  std::string dir;
  std::string queue_id;
  std::string naming_template;
  Time created_at{};
  // Computed when read.
  int64_t total = 0;
  int64_t completed = 0;
  int64_t active = 0;
  int64_t failed = 0;
  int64_t size = 0;
  int64_t downloaded = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("dir", dir, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("namingTemplate", naming_template, kOmitEmpty);
    v("createdAt", created_at);
    v("total", total);
    v("completed", completed);
    v("active", active);
    v("failed", failed);
    v("size", size);
    v("downloaded", downloaded);
  }
};

struct GroupPatch {
  std::optional<std::string> name;
  std::optional<std::string> dir;
  std::optional<std::string> queue_id;
  std::optional<std::string> naming_template;

  template <class V>
  void Fields(V& v) {
    v("name", name, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("namingTemplate", naming_template, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Queue);
DOVRIK_JSON_CODEC(dovrik::core::QueuePatch);
DOVRIK_JSON_CODEC(dovrik::core::Group);
DOVRIK_JSON_CODEC(dovrik::core::GroupPatch);
