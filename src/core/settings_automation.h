// The automation section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_fwd.h"
#include "core/list.h"
#include "core/task.h"

namespace dovrik::core {

// One flat record serves every type and action, and members left empty stay out of the JSON. With
// type "daily", time "03:00" and action "pauseAll", only id, name, enabled, type, time and action
// are written.
struct Schedule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string type;  // once, daily, weekly, cron
  // Optional, so that "no moment set" differs from any real time value.
  std::optional<Time> at;
  std::string time;  // "HH:MM"
  List<int64_t> days;
  std::string cron;
  std::string
      action;  // startQueue, stopQueue, pauseAll, resumeAll, addUrls, setSpeedLimit, startTasks
  std::string queue_id;
  List<TaskID> task_ids;
  List<std::string> urls;
  int64_t speed_limit = 0;
  int64_t duration_min = 0;  // revert after this many minutes; 0: never
  std::optional<Time> last_run;
  std::optional<Time> next_run;

  // Compares last_run and next_run too, so two trees that differ only in when a schedule ran are
  // unequal.
  friend bool operator==(const Schedule&, const Schedule&) = default;
  // A new member joins operator== by itself but reaches the JSON only when it is added here. The
  // quoted names are the stored format: renaming one orphans the value in existing settings files.
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("enabled", enabled);
    v("type", type);
    v("at", at, kOmitEmpty);
    v("time", time, kOmitEmpty);
    v("days", days, kOmitEmpty);
    v("cron", cron, kOmitEmpty);
    v("action", action);
    v("queueId", queue_id, kOmitEmpty);
    v("taskIds", task_ids, kOmitEmpty);
    v("urls", urls, kOmitEmpty);
    // A limit of 0 is left out, so the JSON does not tell an explicit 0 from an unset one.
    v("speedLimit", speed_limit, kOmitEmpty);
    v("durationMin", duration_min, kOmitEmpty);
    v("lastRun", last_run, kOmitEmpty);
    v("nextRun", next_run, kOmitEmpty);
  }
};

struct OffPeakSettings {
  bool enabled = false;
  std::string start = "02:00";
  // "22:00" to "06:00" therefore spans midnight for eight hours, while the default runs five hours
  // within one day.
  std::string end = "07:00";  // before start: the window ends the next day
  List<int64_t> days;
  // The initializer leaves this empty; "scheduled" comes from DefaultSettings, so a bare
  // OffPeakSettings names no queue.
  List<std::string> queue_ids;  // default: "scheduled"

  friend bool operator==(const OffPeakSettings&, const OffPeakSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("start", start);
    v("end", end);
    v("days", days, kOmitEmpty);
    // Written even when empty, unlike days, so a list the user has cleared stays visible as
    // cleared.
    v("queueIds", queue_ids);
  }
};

// Nothing here is omitted when zero: limit_speed is written even while action is "pause".
struct QuotaSettings {
  int64_t daily_limit_bytes = 0;
  int64_t monthly_limit_bytes = 0;
  std::string action = "pause";  // pause, limit
  int64_t limit_speed = 0;

  friend bool operator==(const QuotaSettings&, const QuotaSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("dailyLimitBytes", daily_limit_bytes);
    v("monthlyLimitBytes", monthly_limit_bytes);
    v("action", action);
    v("limitSpeed", limit_speed);
  }
};

// Starts disabled. An empty queue_id or dir is left out of the JSON, while both flags are written
// even when false.
struct WatchFolder {
  std::string id;
  std::string path;
  bool enabled = false;
  std::string queue_id;
  std::string dir;
  bool move_to_processed = false;

  friend bool operator==(const WatchFolder&, const WatchFolder&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("path", path);
    v("enabled", enabled);
    v("queueId", queue_id, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("moveToProcessed", move_to_processed);
  }
};

// A program that post-download actions may run, without a shell.
struct CommandSpec {
  std::string id;
  std::string name;
  std::string path;
  // One element per argument: with no shell to split or unquote a line, a folder named "out dir"
  // is a single element holding the space, without quotes.
  List<std::string> args;
  int64_t timeout_sec = 0;

  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("path", path);
    v("args", args, kOmitEmpty);
    v("timeoutSec", timeout_sec);
  }
};

// Two members keep the default tree from asking for a power action: allow is false and
// after_all_complete is "none".
struct PowerSettings {
  bool allow = false;
  std::string after_all_complete = "none";  // none, shutdown, sleep, hibernate, quit
  int64_t countdown_sec = 60;
  bool one_shot = true;

  friend bool operator==(const PowerSettings&, const PowerSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("allow", allow);
    v("afterAllComplete", after_all_complete);
    v("countdownSec", countdown_sec);
    v("oneShot", one_shot);
  }
};

// Holds its records by value, so they must be defined above it. In a default tree the three lists
// of records are empty and left out, while offPeak, quotas, power and the two flags are written.
struct AutomationSettings {
  List<Schedule> schedules;
  OffPeakSettings off_peak;
  QuotaSettings quotas;
  List<WatchFolder> folder_watch;
  List<CommandSpec> allowed_commands;
  PowerSettings power;
  bool auto_resume_on_network = true;
  bool resume_on_startup = true;

  friend bool operator==(const AutomationSettings&, const AutomationSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("schedules", schedules, kOmitEmpty);
    v("offPeak", off_peak);
    v("quotas", quotas);
    v("folderWatch", folder_watch, kOmitEmpty);
    v("allowedCommands", allowed_commands, kOmitEmpty);
    v("power", power);
    v("autoResumeOnNetwork", auto_resume_on_network);
    v("resumeOnStartup", resume_on_startup);
  }
};

}  // namespace dovrik::core

// The matching DOVRIK_JSON_CODEC_INSTANTIATE lines are in settings_organize.cc; a record added
// here needs one there as well.
DOVRIK_JSON_CODEC(dovrik::core::Schedule);
DOVRIK_JSON_CODEC(dovrik::core::OffPeakSettings);
DOVRIK_JSON_CODEC(dovrik::core::QuotaSettings);
DOVRIK_JSON_CODEC(dovrik::core::WatchFolder);
DOVRIK_JSON_CODEC(dovrik::core::CommandSpec);
DOVRIK_JSON_CODEC(dovrik::core::PowerSettings);
DOVRIK_JSON_CODEC(dovrik::core::AutomationSettings);
