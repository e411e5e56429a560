// What the engine tells about itself while it runs: the events of its event bus (streamed by the
// API to the web interface and the native host, followed by automation and the desktop
// integration), user notifications, live progress of one task and the global statistics. Plain
// values; an event, once published, is shared read-only by every subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

// Event types travel as words; a text, so that a client can read types it does not know yet.
using EventType = std::string;
inline constexpr std::string_view kEventTaskAdded = "task.added";
inline constexpr std::string_view kEventTaskUpdated = "task.updated";
inline constexpr std::string_view kEventTaskProgress = "task.progress";
inline constexpr std::string_view kEventTaskCompleted = "task.completed";
inline constexpr std::string_view kEventTaskFailed = "task.failed";
inline constexpr std::string_view kEventTaskRemoved = "task.removed";
inline constexpr std::string_view kEventQueueUpdated = "queue.updated";
inline constexpr std::string_view kEventQueueRemoved = "queue.removed";
inline constexpr std::string_view kEventGroupUpdated = "group.updated";
inline constexpr std::string_view kEventGroupRemoved = "group.removed";
inline constexpr std::string_view kEventSettingsUpdated = "settings.updated";
inline constexpr std::string_view kEventNetwork = "network";
inline constexpr std::string_view kEventStats = "stats";
inline constexpr std::string_view kEventNotification = "notification";
inline constexpr std::string_view kEventPowerPending = "power.pending";
// The outcome of a Metalink add's further files, once they are all in (taskId: the first task).
inline constexpr std::string_view kEventMetalinkFiles = "metalink.files";

// Notification levels.
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelSuccess = "success";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";

// A message for the user.
struct Notification {
  std::string id;     // from NewID
  std::string level;  // info, success, warning or error
  std::string title;
  std::string body;
  TaskID task_id;
  std::string
      action;  // what the interface offers: open for a completed task, retry for a failed one
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("level", level);
    v("title", title);
    v("body", body);
    v("taskId", task_id, kOmitEmpty);
    v("action", action, kOmitEmpty);
  }
};

// Live progress of one task.
struct Progress {
  TaskID task_id;
  Status status = Status::kQueued;
  std::string phase;
  int64_t downloaded = 0;
  int64_t size = -1;  // -1 when unknown
  int64_t speed = 0;
  int64_t avg_speed = 0;
  int64_t eta = -1;  // seconds; -1 when unknown
  int64_t connections = 0;
  std::vector<Segment> segments;
  std::optional<TorrentStatus> torrent;
  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("status", status);
    v("phase", phase, kOmitEmpty);
    v("downloaded", downloaded);
    v("size", size);
    v("speed", speed);
    v("avgSpeed", avg_speed);
    v("eta", eta);
    v("connections", connections);
    v("segments", segments, kOmitEmpty);
    v("torrent", torrent, kOmitEmpty);
  }
};

struct SpeedSample {
  int64_t t = 0;     // Unix milliseconds
  int64_t down = 0;  // bytes per second
  int64_t up = 0;
  template <class V>
  void Fields(V& v) {
    v("t", t);
    v("down", down);
    v("up", up);
  }
};

// The engine's totals.
struct GlobalStats {
  int64_t download_speed = 0;
  int64_t upload_speed = 0;
  int64_t active = 0;
  int64_t queued = 0;
  int64_t waiting = 0;
  int64_t paused = 0;
  int64_t seeding = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t total = 0;
  int64_t downloaded_today = 0;
  int64_t uploaded_today = 0;
  int64_t downloaded_total = 0;
  bool online = false;
  bool metered = false;
  int64_t effective_limit = 0;  // the global download limit in force, bytes per second
  int64_t connections = 0;
  std::vector<SpeedSample> history;  // oldest first
  template <class V>
  void Fields(V& v) {
    v("downloadSpeed", download_speed);
    v("uploadSpeed", upload_speed);
    v("active", active);
    v("queued", queued);
    v("waiting", waiting);
    v("paused", paused);
    v("seeding", seeding);
    v("completed", completed);
    v("failed", failed);
    v("total", total);
    v("downloadedToday", downloaded_today);
    v("uploadedToday", uploaded_today);
    v("downloadedTotal", downloaded_total);
    v("online", online);
    v("metered", metered);
    v("effectiveLimit", effective_limit);
    v("connections", connections);
    v("history", history, kOmitEmpty);
  }
};

// One file of a document that could not be added.
struct FileError {
  std::string name;
  std::string url;    // redacted
  std::string error;  // redacted
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("url", url);
    v("error", error);
  }
};

// The data of a metalink.files event: what became of the files after the first one.
struct MetalinkFiles {
  std::string group_id;
  std::vector<Task> tasks;  // public copies
  std::vector<ListedFile> skipped;
  std::vector<FileError> errors;
  template <class V>
  void Fields(V& v) {
    v("groupId", group_id, kOmitEmpty);
    v("tasks", tasks);
    v("skipped", skipped);
    v("errors", errors);
  }
};

struct Event {
  uint64_t seq = 0;  // given by the bus: 1 for the first event, then one more for each
  EventType type;
  Time time{};  // the zero time: the bus stamps the time of publication
  TaskID task_id;
  std::optional<Task> task;  // a public copy: no secrets, no URL passwords
  std::optional<Progress> progress;
  std::optional<GlobalStats> stats;
  std::optional<Notification> notification;
  std::shared_ptr<const Json> data;  // further content; shared by every copy of the event
  template <class V>
  void Fields(V& v) {
    v("seq", seq);
    v("type", type);
    v("time", time);
    v("taskId", task_id, kOmitEmpty);
    v("task", task, kOmitEmpty);
    v("progress", progress, kOmitEmpty);
    v("stats", stats, kOmitEmpty);
    v("notification", notification, kOmitEmpty);
    v("data", data, kOmitEmpty);
  }
};

// The data of queue.removed and group.removed: an object with the one member id.
std::shared_ptr<const Json> RemovedData(std::string_view id);

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Notification);
DOVRIK_JSON_CODEC(dovrik::core::Progress);
DOVRIK_JSON_CODEC(dovrik::core::SpeedSample);
DOVRIK_JSON_CODEC(dovrik::core::GlobalStats);
DOVRIK_JSON_CODEC(dovrik::core::Event);
DOVRIK_JSON_CODEC(dovrik::core::FileError);
DOVRIK_JSON_CODEC(dovrik::core::MetalinkFiles);
