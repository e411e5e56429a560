// The answer and request records that only the API client has; the shared records (Task,
// AddRequest, TaskPage, Settings, ...) are those of core. Plain values with their JSON codecs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/media_request.h"
#include "core/task.h"

namespace dovrik::client {

using core::kOmitEmpty;

struct Health {
  std::string status;
  std::string version;
  std::optional<bool> web_ui;  // absent from older daemons, which serve their interface
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("version", version);
    v("webUI", web_ui, kOmitEmpty);
  }
};

using MediaInfoRequest = core::MediaInfoRequest;

struct MediaTool {
  std::string name;
  bool installed = false;
  std::string version;
  std::string path;
  bool managed = false;
  std::string latest;
  std::string source;
  std::string ffprobe;  // ffmpeg only
  bool updatable = false;
  bool installable = false;
  std::string install_hint;
  bool update_available = false;
  std::string error;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("installed", installed);
    v("version", version, kOmitEmpty);
    v("path", path, kOmitEmpty);
    v("managed", managed);
    v("latest", latest, kOmitEmpty);
    v("source", source, kOmitEmpty);
    v("ffprobe", ffprobe, kOmitEmpty);
    v("updatable", updatable);
    v("installable", installable);
    v("installHint", install_hint, kOmitEmpty);
    v("updateAvailable", update_available);
    v("error", error, kOmitEmpty);
  }
};

struct MediaToolsProgress {
  std::string name;
  int64_t received = 0;  // bytes
  int64_t total = 0;     // bytes
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("received", received);
    v("total", total);
  }
};

struct MediaTools {
  bool ready = false;
  bool installing = false;
  std::vector<MediaTool> tools;
  std::optional<MediaToolsProgress> progress;
  template <class V>
  void Fields(V& v) {
    v("ready", ready);
    v("installing", installing);
    v("tools", tools);
    v("progress", progress, kOmitEmpty);
  }
};

struct MediaToolUpdate {
  std::string name;
  std::string version;
  bool updated = false;
  std::string path;
  bool active = false;
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("updated", updated);
    v("path", path, kOmitEmpty);
    v("active", active);
    v("message", message, kOmitEmpty);
  }
};

struct ImportRequest {
  std::string text;
  std::string format;
  std::string base_url;
  std::string filename;
  std::string dir;
  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("format", format, kOmitEmpty);
    v("baseUrl", base_url, kOmitEmpty);
    v("filename", filename, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
  }
};

struct ImportItem {
  std::string url;
  std::string name;
  std::string dir;
  std::optional<core::Checksum> checksum;
  std::vector<std::string> mirrors;
  std::map<std::string, std::string> headers;
  int64_t line = 0;
  core::Bytes torrent_file;
  core::TaskID duplicate_of;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("checksum", checksum, kOmitEmpty);
    v("mirrors", mirrors, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("line", line, kOmitEmpty);
    v("torrentFile", torrent_file, kOmitEmpty);
    v("duplicateOf", duplicate_of, kOmitEmpty);
  }
};

struct ImportItemError {
  int64_t line = 0;
  std::string text;
  std::string error;
  template <class V>
  void Fields(V& v) {
    v("line", line);
    v("text", text);
    v("error", error);
  }
};

struct ImportResult {
  std::string format;
  std::vector<ImportItem> items;
  std::vector<ImportItemError> errors;
  int64_t duplicates = 0;
  bool truncated = false;
  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("items", items);
    v("errors", errors);
    v("duplicates", duplicates);
    v("truncated", truncated, kOmitEmpty);
  }
};

}  // namespace dovrik::client

DOVRIK_JSON_CODEC(dovrik::client::Health);
DOVRIK_JSON_CODEC(dovrik::client::MediaTool);
DOVRIK_JSON_CODEC(dovrik::client::MediaToolsProgress);
DOVRIK_JSON_CODEC(dovrik::client::MediaTools);
DOVRIK_JSON_CODEC(dovrik::client::MediaToolUpdate);
DOVRIK_JSON_CODEC(dovrik::client::ImportRequest);
DOVRIK_JSON_CODEC(dovrik::client::ImportItem);
DOVRIK_JSON_CODEC(dovrik::client::ImportItemError);
DOVRIK_JSON_CODEC(dovrik::client::ImportResult);
