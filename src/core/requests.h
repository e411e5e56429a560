// The records by which clients ask the engine for something: add one download or many, change a
// task, list tasks, act on many tasks at once, remove a task, choose the files of a multi-file
// task, and probe a link. The API, the native host, the command line, the importer, automation and
// plugins build them; the engine checks and applies them; the store applies task filters.
//
// Patches tell an absent member from a present one: every member is a std::optional, absent leaves
// the target alone and present replaces it even when empty (an empty `tags` list clears the tags).
// Byte members travel as padded base64. Plain values without locks; copy freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/enum_names.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/task.h"

namespace dovrik::core {

// Duplicate policies of an add request and a batch.
inline constexpr std::string_view kDedupeSkip = "skip";
inline constexpr std::string_view kDedupeAsk = "ask";
inline constexpr std::string_view kDedupeAllow = "allow";

// The source recorded for a request that names none.
inline constexpr std::string_view kDefaultSource = "api";

struct AddRequest {
  std::string url;  // required unless torrent_file or metalink_file is given
  std::vector<std::string> mirrors;
  Kind kind = Kind::kNone;  // kNone: guessed from the URL
  std::string name;
  std::string dir;
  std::string queue_id;
  std::string group_id;
  std::optional<Priority> priority;  // absent: kDefaultPriority; 0 is a priority of its own
  std::string category;
  std::vector<std::string> tags;
  std::vector<TaskID> depends_on;
  std::optional<bool> start;  // absent: the setting downloads.autoStart
  std::optional<Time> scheduled_at;
  std::string source;  // empty: kDefaultSource
  std::string referer;
  std::string page_url;
  std::string cookies;  // moved into the task's secrets
  StringMap headers;
  int64_t size = 0;
  std::string mime_type;
  Bytes torrent_file;
  Bytes metalink_file;
  TaskOptions options;
  std::string dedupe;          // skip, ask or allow; empty: downloads.duplicatePolicy
  std::string cookies_policy;  // fallback, always or never; empty: media.cookiesPolicy
  std::string origin;          // videoButton or popup; never stored with the task

  // The priority the new task gets.
  Priority PriorityOrDefault() const { return priority.value_or(kDefaultPriority); }
  // The source the new task records.
  std::string SourceOrDefault() const {
    return source.empty() ? std::string(kDefaultSource) : source;
  }

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("mirrors", mirrors, kOmitEmpty);
    v("kind", kind, kOmitEmpty);
    v("name", name, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("groupId", group_id, kOmitEmpty);
    v("priority", priority, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("tags", tags, kOmitEmpty);
    v("dependsOn", depends_on, kOmitEmpty);
    v("start", start, kOmitEmpty);
    v("scheduledAt", scheduled_at, kOmitEmpty);
    v("source", source, kOmitEmpty);
    v("referer", referer, kOmitEmpty);
    v("pageUrl", page_url, kOmitEmpty);
    v("cookies", cookies, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("size", size, kOmitEmpty);
    v("mimeType", mime_type, kOmitEmpty);
    v("torrentFile", torrent_file, kOmitEmpty);
    v("metalinkFile", metalink_file, kOmitEmpty);
    v("options", options);
    v("dedupe", dedupe, kOmitEmpty);
    v("cookiesPolicy", cookies_policy, kOmitEmpty);
    v("origin", origin, kOmitEmpty);
  }
};

// A batch holds 1 to kMaxBatchItems items.
inline constexpr size_t kMaxBatchItems = 10'000;

struct BatchAddRequest {
  std::vector<AddRequest> items;
  std::string group_name;     // create a group of this name for the items
  std::string group_id;       // put every item into this existing group
  std::string queue_id;       // for items that name none
  std::string dir;            // for items that name none
  std::string dedupe;         // for items that give none; empty: skip
  bool sequential = false;    // each item also depends on the one added before it
  std::optional<bool> start;  // for items that give none

  template <class V>
  void Fields(V& v) {
    v("items", items);
    v("groupName", group_name, kOmitEmpty);
    v("groupId", group_id, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("dedupe", dedupe, kOmitEmpty);
    v("sequential", sequential, kOmitEmpty);
    v("start", start, kOmitEmpty);
  }
};

// Request headers no client, import or plug-in may set, in canonical form (see
// CanonicalHeaderKey): the transfer itself owns them, the proxy's credentials included. Such
// headers are dropped, never an error.
inline constexpr std::array<std::string_view, 14> kRefusedHeaders = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
    "Proxy-Connection", "Proxy-Authorization", "Te", "Trailer", "Upgrade", "Expect", "Range",
    "If-Range", "Accept-Encoding"};

// Whether a canonical header name is one of kRefusedHeaders.
bool IsRefusedHeader(std::string_view canonical);

// Absent, or kMinPriority to kMaxPriority: success; else "must be between 0 and 3" on field, as
// a validation error.
Result<void> CheckPriority(std::string field, std::optional<int64_t> priority);

// Refuses a batch without items ("items: at least one item is required") or with more than
// kMaxBatchItems ("items: at most 10000 items per batch"), as validation errors.
Result<void> CheckItemCount(const BatchAddRequest& request);

struct SkippedItem {
  std::string url;
  std::string reason;  // such as duplicate or excluded
  TaskID existing_id;  // the task that already holds the URL
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("reason", reason);
    v("existingId", existing_id, kOmitEmpty);
  }
};

struct ItemError {
  std::string url;
  std::string error;  // the error's message
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("error", error);
  }
};

struct BatchAddResult {
  std::vector<Task> tasks;
  std::vector<SkippedItem> skipped;
  std::vector<ItemError> errors;
  std::string group_id;
  template <class V>
  void Fields(V& v) {
    v("tasks", tasks);
    v("skipped", skipped);
    v("errors", errors);
    v("groupId", group_id, kOmitEmpty);
  }
};

struct TaskPatch {
  std::optional<std::string> name;
  std::optional<std::string> dir;
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> mirrors;
  std::optional<Priority> priority;
  std::optional<std::string> queue_id;
  std::optional<std::string> group_id;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> favorite;
  std::optional<bool> archived;
  std::optional<int64_t> speed_limit;
  std::optional<int64_t> connections;
  std::optional<int64_t> max_connections;
  std::optional<StringMap> headers;
  std::optional<std::string> cookies;
  std::optional<std::string> credential_id;
  std::optional<Checksum> checksum;
  std::optional<std::vector<TaskID>> depends_on;
  std::optional<std::string> scheduled_at;  // RFC 3339, or "" to clear the schedule
  std::optional<std::vector<PostAction>> post_actions;
  std::optional<MediaOptions> media;
  std::optional<TorrentOptions> torrent;

  template <class V>
  void Fields(V& v) {
    v("name", name, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("url", url, kOmitEmpty);
    v("mirrors", mirrors, kOmitEmpty);
    v("priority", priority, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("groupId", group_id, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("tags", tags, kOmitEmpty);
    v("favorite", favorite, kOmitEmpty);
    v("archived", archived, kOmitEmpty);
    v("speedLimit", speed_limit, kOmitEmpty);
    v("connections", connections, kOmitEmpty);
    v("maxConnections", max_connections, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("cookies", cookies, kOmitEmpty);
    v("credentialId", credential_id, kOmitEmpty);
    v("checksum", checksum, kOmitEmpty);
    v("dependsOn", depends_on, kOmitEmpty);
    v("scheduledAt", scheduled_at, kOmitEmpty);
    v("postActions", post_actions, kOmitEmpty);
    v("media", media, kOmitEmpty);
    v("torrent", torrent, kOmitEmpty);
  }
};

// The schedule a patch's scheduled_at text sets: no time for the empty text (the schedule is
// cleared), else the RFC 3339 time; any other text is a validation error on "scheduledAt".
Result<std::optional<Time>> ParseScheduledAt(std::string_view text);

// Selection, order and paging of a task list.
struct TaskFilter {
  std::vector<TaskID> ids;
  std::vector<Status> statuses;
  std::vector<Kind> kinds;
  std::string queue_id;
  std::string group_id;
  std::string category;
  std::optional<bool> favorite;
  std::optional<bool> archived;
  std::string query;  // full-text search
  std::string domain;
  std::vector<std::string> exts;
  int64_t min_size = 0;
  int64_t max_size = 0;
  std::optional<Time> since;  // created at or after
  std::optional<Time> until;  // created before
  std::string source;         // exact, or a prefix ending with '*'
  std::optional<bool> has_error;
  std::string sort;   // createdAt, completedAt, updatedAt, name, size, progress, speed, status,
                      // priority or eta
  std::string order;  // asc or desc
  int64_t offset = 0;
  int64_t limit = 0;

  template <class V>
  void Fields(V& v) {
    v("ids", ids, kOmitEmpty);
    v("statuses", statuses, kOmitEmpty);
    v("kinds", kinds, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("groupId", group_id, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("favorite", favorite, kOmitEmpty);
    v("archived", archived, kOmitEmpty);
    v("query", query, kOmitEmpty);
    v("domain", domain, kOmitEmpty);
    v("exts", exts, kOmitEmpty);
    v("minSize", min_size, kOmitEmpty);
    v("maxSize", max_size, kOmitEmpty);
    v("since", since, kOmitEmpty);
    v("until", until, kOmitEmpty);
    v("source", source, kOmitEmpty);
    v("hasError", has_error, kOmitEmpty);
    v("sort", sort, kOmitEmpty);
    v("order", order, kOmitEmpty);
    v("offset", offset, kOmitEmpty);
    v("limit", limit, kOmitEmpty);
  }
};

struct TaskPage {
  std::vector<Task> tasks;
  int64_t total = 0;  // tasks that match, before paging
  template <class V>
  void Fields(V& v) {
    v("tasks", tasks);
    v("total", total);
  }
};

struct RemoveOptions {
  bool delete_files = false;
  bool trash = false;  // move the files to the trash instead of deleting them
  bool keep_history = false;
  template <class V>
  void Fields(V& v) {
    v("deleteFiles", delete_files);
    v("trash", trash);
    v("keepHistory", keep_history);
  }
};

// kNone: no action given; the engine refuses it.
enum class BulkAction {
  kNone,
  kStart,
  kPause,
  kResume,
  kRestart,
  kRemove,
  kSetPriority,
  kMoveToQueue,
  kSetGroup,
  kSetFavorite,
  kArchive,
  kSetCategory,
  kSetSpeedLimit,
  kVerify
};
template <>
struct EnumNames<BulkAction> {
  static constexpr std::array<std::string_view, 14> kNames = {
      "",        "start",       "pause",         "resume",   "restart",
      "remove",  "setPriority", "moveToQueue",   "setGroup", "setFavorite",
      "archive", "setCategory", "setSpeedLimit", "verify"};
};

struct BulkActionRequest {
  BulkAction action = BulkAction::kNone;
  std::vector<TaskID> ids;
  std::optional<TaskFilter> filter;  // selects the tasks when ids is empty
  StringMap params;                  // the action's arguments, as texts
  template <class V>
  void Fields(V& v) {
    v("action", action);
    v("ids", ids, kOmitEmpty);
    v("filter", filter, kOmitEmpty);
    v("params", params, kOmitEmpty);
  }
};

struct BulkActionResult {
  int64_t affected = 0;
  std::map<TaskID, std::string> failed;  // the message of each task that failed
  // Removed for a remote caller without their files, which lie outside the download folders.
  std::vector<TaskID> files_kept;
  template <class V>
  void Fields(V& v) {
    v("affected", affected);
    v("failed", failed, kOmitEmpty);
    v("filesKept", files_kept, kOmitEmpty);
  }
};

// One change of the file choice of a multi-file task.
struct FileSelection {
  int64_t index = 0;
  bool selected = false;
  std::optional<Priority> priority;
  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("selected", selected);
    v("priority", priority, kOmitEmpty);
  }
};

// What is behind a link, without adding it.
struct ProbeRequest {
  std::string url;
  Kind kind = Kind::kNone;
  StringMap headers;
  std::string cookies;
  std::string referer;
  std::string credential_id;
  std::string proxy;
  Bytes torrent_file;
  Bytes metalink_file;
  bool media = false;  // probe the link as a media page
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("kind", kind, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("cookies", cookies, kOmitEmpty);
    v("referer", referer, kOmitEmpty);
    v("credentialId", credential_id, kOmitEmpty);
    v("proxy", proxy, kOmitEmpty);
    v("torrentFile", torrent_file, kOmitEmpty);
    v("metalinkFile", metalink_file, kOmitEmpty);
    v("media", media, kOmitEmpty);
  }
};

struct ProbeResult {
  std::string url;
  std::string final_url;  // after redirects
  Kind kind = Kind::kNone;
  std::string name;
  int64_t size = -1;  // -1 when unknown
  std::string content_type;
  bool resumable = false;
  bool segmentable = false;
  std::string etag;
  std::string last_modified;  // the Last-Modified header value
  std::string category;
  std::vector<std::string> mirrors;
  std::vector<Checksum> checksums;  // digests announced by the source
  std::optional<MediaInfo> media;
  std::optional<TorrentInfo> torrent;
  std::vector<std::string> warnings;  // warning codes
  TaskID duplicate_of;
  StringMap meta;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("finalUrl", final_url, kOmitEmpty);
    v("kind", kind);
    v("name", name);
    v("size", size);
    v("contentType", content_type, kOmitEmpty);
    v("resumable", resumable);
    v("segmentable", segmentable);
    v("etag", etag, kOmitEmpty);
    v("lastModified", last_modified, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("mirrors", mirrors, kOmitEmpty);
    v("checksums", checksums, kOmitEmpty);
    v("media", media, kOmitEmpty);
    v("torrent", torrent, kOmitEmpty);
    v("warnings", warnings, kOmitEmpty);
    v("duplicateOf", duplicate_of, kOmitEmpty);
    v("meta", meta, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::AddRequest);
DOVRIK_JSON_CODEC(dovrik::core::BatchAddRequest);
DOVRIK_JSON_CODEC(dovrik::core::SkippedItem);
DOVRIK_JSON_CODEC(dovrik::core::ItemError);
DOVRIK_JSON_CODEC(dovrik::core::BatchAddResult);
DOVRIK_JSON_CODEC(dovrik::core::TaskPatch);
DOVRIK_JSON_CODEC(dovrik::core::TaskFilter);
DOVRIK_JSON_CODEC(dovrik::core::TaskPage);
DOVRIK_JSON_CODEC(dovrik::core::RemoveOptions);
DOVRIK_JSON_CODEC(dovrik::core::BulkActionRequest);
DOVRIK_JSON_CODEC(dovrik::core::BulkActionResult);
DOVRIK_JSON_CODEC(dovrik::core::FileSelection);
DOVRIK_JSON_CODEC(dovrik::core::ProbeRequest);
DOVRIK_JSON_CODEC(dovrik::core::ProbeResult);
