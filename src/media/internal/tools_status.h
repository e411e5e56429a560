// What the media service reports about its three tools (yt-dlp, the JavaScript runtime shown as
// "deno", FFmpeg): one entry per tool, the state of the installation job, and the answers of a
// check and of an update. Plain records, written as the component routes' JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"

namespace dovrik::media {

// One tool as the service sees it now.
struct ComponentStatus {
  std::string name;  // "yt-dlp", "deno" or "ffmpeg"
  bool installed = false;
  std::string version;
  std::string path;  // for yt-dlp the command: the executable and its leading arguments
  bool managed = false;
  std::string latest;  // a version; for ffmpeg the digest of the newest listed build
  std::string source;  // "settings", "managed", "path" or "python"
  std::string ffprobe;
  bool updatable = false;
  bool installable = false;
  std::string install_hint;
  bool update_available = false;
  std::string error;
  // Present but not fit for use; never written.
  bool unfit = false;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("installed", installed);
    v("version", version, core::kOmitEmpty);
    v("path", path, core::kOmitEmpty);
    v("managed", managed);
    v("latest", latest, core::kOmitEmpty);
    v("source", source, core::kOmitEmpty);
    v("ffprobe", ffprobe, core::kOmitEmpty);
    v("updatable", updatable);
    v("installable", installable);
    v("installHint", install_hint, core::kOmitEmpty);
    v("updateAvailable", update_available);
    v("error", error, core::kOmitEmpty);
  }
};

struct ToolsProgress {
  std::string name;
  int64_t received = 0;
  int64_t total = -1;  // -1 while unknown

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("received", received);
    v("total", total);
  }
};

struct ToolsStatus {
  bool ready = false;  // every tool installed and none unfit
  bool installing = false;
  std::vector<ComponentStatus> tools;
  std::optional<ToolsProgress> progress;  // only while the job installs a tool

  template <class V>
  void Fields(V& v) {
    v("ready", ready);
    v("installing", installing);
    v("tools", tools);
    v("progress", progress, core::kOmitEmpty);
  }
};

struct CheckResult {
  std::string name;
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("current", current);
    v("latest", latest);
    v("updateAvailable", update_available);
    v("message", message, core::kOmitEmpty);
  }
};

struct UpdateResult {
  std::string name;
  std::string version;
  bool updated = false;
  std::string path;
  std::string previous;
  bool active = false;  // the managed copy is the one in use now
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("updated", updated);
    v("path", path, core::kOmitEmpty);
    v("previous", previous, core::kOmitEmpty);
    v("active", active);
    v("message", message, core::kOmitEmpty);
  }
};

struct ToolsInstallRequest {
  std::vector<std::string> names;

  template <class V>
  void Fields(V& v) {
    v("names", names, core::kOmitEmpty);
  }
};

struct ToolsInstallResult {
  bool started = false;

  template <class V>
  void Fields(V& v) {
    v("started", started);
  }
};

}  // namespace dovrik::media

DOVRIK_JSON_CODEC(dovrik::media::ComponentStatus);
DOVRIK_JSON_CODEC(dovrik::media::ToolsStatus);
DOVRIK_JSON_CODEC(dovrik::media::CheckResult);
DOVRIK_JSON_CODEC(dovrik::media::UpdateResult);
DOVRIK_JSON_CODEC(dovrik::media::ToolsInstallRequest);
DOVRIK_JSON_CODEC(dovrik::media::ToolsInstallResult);
