// Sections organize, automation, security and privacy of the settings tree (core/settings.h).
// Defaults are the member initializers, except the lists that DefaultSettings fills; the JSON names
// and their order are the Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_fwd.h"
#include "core/kind.h"
#include "core/list.h"
#include "core/task.h"

namespace dovrik::core {

// A post-download action of a rule. The same JSON form as PostAction, with the type held as text
// so that an unknown type in a settings file is a validation error, not an unreadable file.
struct RulePostAction {
  std::string type;  // move, rename, extract, command, notify, open, scan, convert
  StringMap params;

  friend bool operator==(const RulePostAction&, const RulePostAction&) = default;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("params", params, kOmitEmpty);
  }
};

struct RuleMatch {
  List<std::string> domains;  // host patterns
  List<std::string> extensions;
  List<std::string> mime_types;
  List<std::string> categories;
  List<std::string> kinds;  // Kind names, as text for the same reason as RulePostAction
  List<std::string> sources;
  std::string url_contains;
  std::string url_regex;  // RE2 syntax
  int64_t min_size = 0;
  int64_t max_size = 0;  // 0: no largest size

  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
  template <class V>
  void Fields(V& v) {
    v("domains", domains, kOmitEmpty);
    v("extensions", extensions, kOmitEmpty);
    v("mimeTypes", mime_types, kOmitEmpty);
    v("categories", categories, kOmitEmpty);
    v("kinds", kinds, kOmitEmpty);
    v("sources", sources, kOmitEmpty);
    v("urlContains", url_contains, kOmitEmpty);
    v("urlRegex", url_regex, kOmitEmpty);
    v("minSize", min_size, kOmitEmpty);
    v("maxSize", max_size, kOmitEmpty);
  }
};

struct RuleActions {
  std::string dir;
  std::string category;
  std::string queue_id;
  std::optional<int64_t> priority;  // 0..3
  int64_t connections = 0;
  int64_t speed_limit = 0;
  std::string rename_template;
  List<RulePostAction> post_actions;
  List<std::string> tags;
  std::optional<bool> start;  // start, or add paused
  bool exclude = false;       // leave the download with the browser

  friend bool operator==(const RuleActions&, const RuleActions&) = default;
  template <class V>
  void Fields(V& v) {
    v("dir", dir, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("priority", priority, kOmitEmpty);
    v("connections", connections, kOmitEmpty);
    v("speedLimit", speed_limit, kOmitEmpty);
    v("renameTemplate", rename_template, kOmitEmpty);
    v("postActions", post_actions, kOmitEmpty);
    v("tags", tags, kOmitEmpty);
    v("start", start, kOmitEmpty);
    v("exclude", exclude, kOmitEmpty);
  }
};

struct Rule {
  std::string id;
  std::string name;
  bool enabled = false;
  RuleMatch match;
  RuleActions actions;
  bool stop_processing = false;

  friend bool operator==(const Rule&, const Rule&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("enabled", enabled);
    v("match", match);
    v("actions", actions);
    v("stopProcessing", stop_processing);
  }
};

struct TrashSettings {
  bool enabled = true;
  int64_t retention_days = 30;  // 0: until emptied
  int64_t secure_delete_passes = 1;

  friend bool operator==(const TrashSettings&, const TrashSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("retentionDays", retention_days);
    v("secureDeletePasses", secure_delete_passes);
  }
};

struct OrganizeSettings {
  List<Category> categories;  // default: DefaultCategories()
  bool by_category = true;
  bool by_domain = false;
  std::string by_date;  // "", yyyy, yyyy-mm, yyyy-mm-dd
  std::string rename_template;
  List<Rule> rules;
  bool fix_incoherent_names = true;
  bool hash_dedupe = true;
  TrashSettings trash;
  int64_t cleanup_temp_after_days = 14;

  friend bool operator==(const OrganizeSettings&, const OrganizeSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("categories", categories);
    v("byCategory", by_category);
    v("byDomain", by_domain);
    v("byDate", by_date);
    v("renameTemplate", rename_template);
    v("rules", rules, kOmitEmpty);
    v("fixIncoherentNames", fix_incoherent_names);
    v("hashDedupe", hash_dedupe);
    v("trash", trash);
    v("cleanupTempAfterDays", cleanup_temp_after_days);
  }
};

struct Schedule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string type;  // once, daily, weekly, cron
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

  friend bool operator==(const Schedule&, const Schedule&) = default;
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
    v("speedLimit", speed_limit, kOmitEmpty);
    v("durationMin", duration_min, kOmitEmpty);
    v("lastRun", last_run, kOmitEmpty);
    v("nextRun", next_run, kOmitEmpty);
  }
};

struct OffPeakSettings {
  bool enabled = false;
  std::string start = "02:00";
  std::string end = "07:00";  // before start: the window ends the next day
  List<int64_t> days;
  List<std::string> queue_ids;  // default: "scheduled"

  friend bool operator==(const OffPeakSettings&, const OffPeakSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("start", start);
    v("end", end);
    v("days", days, kOmitEmpty);
    v("queueIds", queue_ids);
  }
};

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

struct AVSettings {
  std::string mode = "auto";  // auto, off, custom
  std::string command;
  List<std::string> args;  // "{file}" stands for the scanned file
  bool scan_executables_only = true;

  friend bool operator==(const AVSettings&, const AVSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("command", command, kOmitEmpty);
    v("args", args, kOmitEmpty);
    v("scanExecutablesOnly", scan_executables_only);
  }
};

struct SecuritySettings {
  AVSettings av_scan;
  bool mark_of_the_web = true;
  bool warn_executables = true;
  List<std::string> allowed_schemes;  // default: http, https, ftp, ... s3
  bool require_https_for_credentials = true;
  int64_t max_filename_length = 200;

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("avScan", av_scan);
    v("markOfTheWeb", mark_of_the_web);
    v("warnExecutables", warn_executables);
    v("allowedSchemes", allowed_schemes);
    v("requireHttpsForCredentials", require_https_for_credentials);
    v("maxFilenameLength", max_filename_length);
  }
};

struct PrivacySettings {
  bool clear_session_data_on_complete = true;
  int64_t history_retention_days = 0;  // 0: forever
  std::string log_level = "info";      // debug, info, warn, error
  bool store_referer = true;

  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("clearSessionDataOnComplete", clear_session_data_on_complete);
    v("historyRetentionDays", history_retention_days);
    v("logLevel", log_level);
    v("storeReferer", store_referer);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::RulePostAction);
DOVRIK_JSON_CODEC(dovrik::core::RuleMatch);
DOVRIK_JSON_CODEC(dovrik::core::RuleActions);
DOVRIK_JSON_CODEC(dovrik::core::Rule);
DOVRIK_JSON_CODEC(dovrik::core::TrashSettings);
DOVRIK_JSON_CODEC(dovrik::core::OrganizeSettings);
DOVRIK_JSON_CODEC(dovrik::core::Schedule);
DOVRIK_JSON_CODEC(dovrik::core::OffPeakSettings);
DOVRIK_JSON_CODEC(dovrik::core::QuotaSettings);
DOVRIK_JSON_CODEC(dovrik::core::WatchFolder);
DOVRIK_JSON_CODEC(dovrik::core::CommandSpec);
DOVRIK_JSON_CODEC(dovrik::core::PowerSettings);
DOVRIK_JSON_CODEC(dovrik::core::AutomationSettings);
DOVRIK_JSON_CODEC(dovrik::core::AVSettings);
DOVRIK_JSON_CODEC(dovrik::core::SecuritySettings);
DOVRIK_JSON_CODEC(dovrik::core::PrivacySettings);
