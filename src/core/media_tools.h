// What the media service reports about its tools and what a client reads of it, one record on
// both sides of the wire: each tool's state, the installation job's progress, the answer of an
// update, and the list of tools to install. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"

namespace dovrik::core {

// One tool ("yt-dlp", "deno" or "ffmpeg") as the service sees it now.
struct MediaTool {
  std::string name;
  bool installed = false;
  std::string version;
  std::string path;  // for yt-dlp the command: the executable and its leading arguments
  bool managed = false;
  std::string latest;   // a version; for ffmpeg the digest of the newest listed build
  std::string source;   // "settings", "managed", "path" or "python"
  std::string ffprobe;  // ffmpeg only
  bool updatable = false;
  bool installable = false;
  std::string install_hint;
  bool update_available = false;
  std::string error;
  // The service's own judgement that a present tool is not fit for use; never written.
  bool unfit = false;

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
  int64_t total = -1;    // bytes; -1 while unknown

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("received", received);
    v("total", total);
  }
};

struct MediaTools {
  bool ready = false;  // every tool installed and none unfit
  bool installing = false;
  std::vector<MediaTool> tools;
  std::optional<MediaToolsProgress> progress;  // only while the job installs a tool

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
  std::string previous;
  bool active = false;  // the managed copy is the one in use now
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("updated", updated);
    v("path", path, kOmitEmpty);
    v("previous", previous, kOmitEmpty);
    v("active", active);
    v("message", message, kOmitEmpty);
  }
};

// The tools to install; none: every tool that needs it.
struct MediaToolsInstall {
  std::vector<std::string> names;

  template <class V>
  void Fields(V& v) {
    v("names", names, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::MediaTool);
DOVRIK_JSON_CODEC(dovrik::core::MediaToolsProgress);
DOVRIK_JSON_CODEC(dovrik::core::MediaTools);
DOVRIK_JSON_CODEC(dovrik::core::MediaToolUpdate);
DOVRIK_JSON_CODEC(dovrik::core::MediaToolsInstall);
