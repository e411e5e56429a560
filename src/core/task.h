// The task record: the one description of a download that every package shares, and the small value
// types it is made of. The engine owns live tasks and hands out Clone() copies; the records carry no
// lock. JSON member names and order are those of the API and the stored rows (see Fields()).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/boxed.h"
#include "core/clock.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/sparse.h"

namespace dovrik::core {

using TaskID = std::string;

// A new task identifier (NewID).
TaskID NewTaskID();

enum class Status { kQueued, kScheduled, kWaiting, kActive, kPaused, kProcessing, kSeeding,
                    kCompleted, kFailed };
template <>
struct EnumNames<Status> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "queued", "scheduled", "waiting", "active", "paused", "processing", "seeding", "completed",
      "failed"};
};
// completed and failed.
bool IsTerminal(Status s);
// active, processing and seeding.
bool IsRunning(Status s);

// kNone: not settled yet (an add request without a kind).
enum class Kind { kNone, kHTTP, kFTP, kSFTP, kWebDAV, kS3, kTorrent, kMedia, kMetalink, kPlugin };
template <>
struct EnumNames<Kind> {
  static constexpr std::array<std::string_view, 10> kNames = {
      "", "http", "ftp", "sftp", "webdav", "s3", "torrent", "media", "metalink", "plugin"};
};

enum class WaitReason { kNone, kDependencies, kRetry, kNetwork, kMetered, kDisk, kQuota, kSchedule };
template <>
struct EnumNames<WaitReason> {
  static constexpr std::array<std::string_view, 8> kNames = {
      "", "dependencies", "retry", "network", "metered", "disk", "quota", "schedule"};
};

// kNone: the setting downloads.collision, and rename when that is empty too.
enum class CollisionPolicy { kNone, kRename, kOverwrite, kSkip };
template <>
struct EnumNames<CollisionPolicy> {
  static constexpr std::array<std::string_view, 4> kNames = {"", "rename", "overwrite", "skip"};
};

enum class PostActionType { kNone, kMove, kRename, kExtract, kCommand, kNotify, kOpen, kScan,
                            kConvert };
template <>
struct EnumNames<PostActionType> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "", "move", "rename", "extract", "command", "notify", "open", "scan", "convert"};
};

// 0 (lowest) to 3 (highest); a task added without one gets kDefaultPriority.
using Priority = int;
inline constexpr Priority kDefaultPriority = 1;
inline constexpr Priority kMinPriority = 0;
inline constexpr Priority kMaxPriority = 3;
// Scheduling weight: 0 gives 1, 2 gives 4, 3 gives 8, anything else 2.
int Weight(Priority p);

using StringMap = std::map<std::string, std::string>;

struct Checksum {
  std::string algo;
  std::string value;
  template <class V>
  void Fields(V& v) {
    v("algo", algo);
    v("value", value);
  }
};

struct PostAction {
  PostActionType type = PostActionType::kNone;
  StringMap params;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("params", params, kOmitEmpty);
  }
};

struct MediaOptions {
  std::string engine;  // auto, ytdlp or native; empty or auto: media.defaultEngine
  std::string format_id;
  int64_t max_height = 0;
  std::string video_codec;
  std::string audio_codec;
  std::string container;
  bool audio_only = false;
  std::string audio_format;
  std::string audio_quality;
  std::string audio_language;
  std::vector<std::string> subtitles;
  bool auto_subtitles = false;
  bool embed_subtitles = false;
  bool embed_metadata = false;
  bool embed_thumbnail = false;
  bool embed_chapters = false;
  bool write_thumbnail = false;
  bool playlist = false;
  std::string playlist_items;
  std::string filename_template;
  std::string audio_url;  // a separate audio stream to merge with a video-only one

  template <class V>
  void Fields(V& v) {
    v("engine", engine, kOmitEmpty);
    v("formatId", format_id, kOmitEmpty);
    v("maxHeight", max_height, kOmitEmpty);
    v("videoCodec", video_codec, kOmitEmpty);
    v("audioCodec", audio_codec, kOmitEmpty);
    v("container", container, kOmitEmpty);
    v("audioOnly", audio_only, kOmitEmpty);
    v("audioFormat", audio_format, kOmitEmpty);
    v("audioQuality", audio_quality, kOmitEmpty);
    v("audioLanguage", audio_language, kOmitEmpty);
    v("subtitles", subtitles, kOmitEmpty);
    v("autoSubtitles", auto_subtitles, kOmitEmpty);
    v("embedSubtitles", embed_subtitles, kOmitEmpty);
    v("embedMetadata", embed_metadata, kOmitEmpty);
    v("embedThumbnail", embed_thumbnail, kOmitEmpty);
    v("embedChapters", embed_chapters, kOmitEmpty);
    v("writeThumbnail", write_thumbnail, kOmitEmpty);
    v("playlist", playlist, kOmitEmpty);
    v("playlistItems", playlist_items, kOmitEmpty);
    v("filenameTemplate", filename_template, kOmitEmpty);
    v("audioUrl", audio_url, kOmitEmpty);
  }
};

struct TorrentOptions {
  std::vector<int64_t> selected_files;
  std::map<int64_t, Priority> file_priorities;  // JSON keys are the decimal indexes
  double seed_ratio = 0;
  int64_t seed_time_minutes = 0;
  int64_t upload_limit = 0;
  bool sequential = false;
  bool use_existing_data = false;

  template <class V>
  void Fields(V& v) {
    v("selectedFiles", selected_files, kOmitEmpty);
    v("filePriorities", file_priorities, kOmitEmpty);
    v("seedRatio", seed_ratio, kOmitEmpty);
    v("seedTimeMinutes", seed_time_minutes, kOmitEmpty);
    v("uploadLimit", upload_limit, kOmitEmpty);
    v("sequential", sequential, kOmitEmpty);
    v("useExistingData", use_existing_data, kOmitEmpty);
  }
};

struct TaskOptions {
  int64_t connections = 0;
  int64_t max_connections = 0;
  int64_t speed_limit = 0;
  Sparse<StringMap> headers;
  SparseText user_agent;
  SparseText credential_id;
  SparseText proxy;
  Boxed<Checksum> checksum;
  CollisionPolicy collision = CollisionPolicy::kNone;
  SparseText rename_template;
  Sparse<std::vector<PostAction>> post_actions;
  bool no_segmentation = false;
  int64_t max_retries = 0;
  // Boxed: present only for those kinds, and most tasks are neither.
  Boxed<MediaOptions> media;
  Boxed<TorrentOptions> torrent;
  SparseText plugin;
  SparseText cookies_policy;  // fallback, always or never; empty: media.cookiesPolicy

  // Values throughout, so a copy shares nothing mutable.
  TaskOptions Clone() const { return *this; }

  template <class V>
  void Fields(V& v) {
    v("connections", connections, kOmitEmpty);
    v("maxConnections", max_connections, kOmitEmpty);
    v("speedLimit", speed_limit, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("userAgent", user_agent, kOmitEmpty);
    v("credentialId", credential_id, kOmitEmpty);
    v("proxy", proxy, kOmitEmpty);
    v("checksum", checksum, kOmitEmpty);
    v("collision", collision, kOmitEmpty);
    v("renameTemplate", rename_template, kOmitEmpty);
    v("postActions", post_actions, kOmitEmpty);
    v("noSegmentation", no_segmentation, kOmitEmpty);
    v("maxRetries", max_retries, kOmitEmpty);
    v("media", media, kOmitEmpty);
    v("torrent", torrent, kOmitEmpty);
    v("plugin", plugin, kOmitEmpty);
    v("cookiesPolicy", cookies_policy, kOmitEmpty);
  }
};

// What must never be shown or written in clear. Not part of the task's JSON form: the store seals
// this form (SecretsToJson) apart from the task.
struct TaskSecrets {
  std::string cookies;
  StringMap headers;
  StringMap url_passwords;  // keyed by the URL with its password removed

  template <class V>
  void Fields(V& v) {
    v("cookies", cookies, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("urlPasswords", url_passwords, kOmitEmpty);
  }
};
// True for no record, and for one without cookies and with empty maps.
bool IsEmpty(const TaskSecrets* secrets);

struct TaskFile {
  int64_t index = 0;
  std::string path;
  int64_t size = 0;
  int64_t downloaded = 0;
  Priority priority = 0;
  bool selected = false;
  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("path", path);
    v("size", size);
    v("downloaded", downloaded);
    v("priority", priority);
    v("selected", selected);
  }
};

struct Segment {
  int64_t index = 0;
  int64_t start = 0;
  int64_t end = 0;  // exclusive
  int64_t done = 0;
  bool active = false;
  int64_t speed = 0;
  std::string source;
  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("start", start);
    v("end", end);
    v("done", done);
    v("active", active);
    v("speed", speed, kOmitEmpty);
    v("source", source, kOmitEmpty);
  }
};

struct TorrentStatus {
  std::string info_hash;
  std::string name;
  int64_t peers = 0;
  int64_t seeds = 0;
  int64_t uploaded = 0;
  int64_t upload_speed = 0;
  double ratio = 0;
  bool seeding = false;
  int64_t pieces_done = 0;
  int64_t pieces_total = 0;
  std::vector<TaskFile> files;
  template <class V>
  void Fields(V& v) {
    v("infoHash", info_hash);
    v("name", name, kOmitEmpty);
    v("peers", peers);
    v("seeds", seeds);
    v("uploaded", uploaded);
    v("uploadSpeed", upload_speed);
    v("ratio", ratio);
    v("seeding", seeding);
    v("piecesDone", pieces_done);
    v("piecesTotal", pieces_total);
    v("files", files, kOmitEmpty);
  }
};

struct Task {
  TaskID id;
  Kind kind = Kind::kNone;
  std::string url;  // without any URL password: those live in the secrets
  Sparse<std::vector<std::string>> mirrors;
  std::string name;
  std::string dir;
  std::string path;
  Sparse<std::vector<std::string>> files;
  int64_t size = -1;  // -1 while unknown
  int64_t downloaded = 0;
  Status status = Status::kQueued;
  WaitReason wait_reason = WaitReason::kNone;
  SparseText phase;
  std::shared_ptr<const TaskError> error;
  Priority priority = kDefaultPriority;
  std::string queue_id;
  SparseText group_id;
  Sparse<std::vector<TaskID>> depends_on;
  std::string category;
  Sparse<std::vector<std::string>> tags;
  bool favorite = false;
  bool archived = false;
  std::string source;
  SparseText referer;
  SparseText page_url;
  TaskOptions options;
  std::shared_ptr<TaskSecrets> secrets;  // never written to the task's JSON
  bool has_secrets = false;
  Sparse<StringMap> meta;
  bool resumable = false;
  Sparse<std::vector<Segment>> segments;
  int64_t speed = 0;
  int64_t avg_speed = 0;
  int64_t eta = -1;  // seconds; -1 while unknown
  int64_t connections = 0;
  std::shared_ptr<TorrentStatus> torrent;
  SparseText sha256;
  Sparse<std::vector<std::string>> warnings;
  int64_t attempts = 0;
  int64_t active_seconds = 0;
  std::optional<Time> scheduled_at;
  Time created_at{};
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  Time updated_at{};

  // Paused and tagged exactly "confirm".
  bool AwaitsConfirmation() const;
  // downloaded/size capped at 1 when the size is known; else 1 when completed, -1 otherwise.
  double Progress() const;
  // A deep copy: no list, map or record is shared with this task, except the error's cause.
  Task Clone() const;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("url", url);
    v("mirrors", mirrors, kOmitEmpty);
    v("name", name);
    v("dir", dir);
    v("path", path, kOmitEmpty);
    v("files", files, kOmitEmpty);
    v("size", size);
    v("downloaded", downloaded);
    v("status", status);
    v("waitReason", wait_reason, kOmitEmpty);
    v("phase", phase, kOmitEmpty);
    v("error", error, kOmitEmpty);
    v("priority", priority);
    v("queueId", queue_id);
    v("groupId", group_id, kOmitEmpty);
    v("dependsOn", depends_on, kOmitEmpty);
    v("category", category);
    v("tags", tags, kOmitEmpty);
    v("favorite", favorite);
    v("archived", archived);
    v("source", source);
    v("referer", referer, kOmitEmpty);
    v("pageUrl", page_url, kOmitEmpty);
    v("options", options);
    v("hasSecrets", has_secrets);
    v("meta", meta, kOmitEmpty);
    v("resumable", resumable);
    v("segments", segments, kOmitEmpty);
    v("speed", speed);
    v("avgSpeed", avg_speed);
    v("eta", eta);
    v("connections", connections);
    v("torrent", torrent, kOmitEmpty);
    v("sha256", sha256, kOmitEmpty);
    v("warnings", warnings, kOmitEmpty);
    v("attempts", attempts);
    v("activeSeconds", active_seconds);
    v("scheduledAt", scheduled_at, kOmitEmpty);
    v("createdAt", created_at);
    v("startedAt", started_at, kOmitEmpty);
    v("completedAt", completed_at, kOmitEmpty);
    v("updatedAt", updated_at);
  }
};

// The collision policy a task is placed under: its own, else the setting (downloads.collision),
// else rename. A task that a remote caller added, renamed or placed (kRemoteCaller, kRemoteNamed)
// never replaces a file: overwrite becomes rename, since the file there may be the user's own.
CollisionPolicy EffectiveCollision(const Task& task, std::string_view setting);

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Checksum);
DOVRIK_JSON_CODEC(dovrik::core::PostAction);
DOVRIK_JSON_CODEC(dovrik::core::MediaOptions);
DOVRIK_JSON_CODEC(dovrik::core::TorrentOptions);
DOVRIK_JSON_CODEC(dovrik::core::TaskOptions);
DOVRIK_JSON_CODEC(dovrik::core::TaskSecrets);
DOVRIK_JSON_CODEC(dovrik::core::TaskFile);
DOVRIK_JSON_CODEC(dovrik::core::Segment);
DOVRIK_JSON_CODEC(dovrik::core::TorrentStatus);
DOVRIK_JSON_CODEC(dovrik::core::Task);
