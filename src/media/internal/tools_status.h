// What the media service reports about its three tools (yt-dlp, the JavaScript runtime shown as
// "deno", FFmpeg): one entry per tool, the state of the installation job, and the answers of a
// check and of an update. Plain records, written as the component routes' JSON; those a client
// reads too are core's.
#pragma once

#include <string>

#include "core/json_fwd.h"
#include "core/media_tools.h"

namespace dovrik::media {

// The records shared with the clients, by the names the service gives them.
using ComponentStatus = core::MediaTool;
using ToolsProgress = core::MediaToolsProgress;
using ToolsStatus = core::MediaTools;
using UpdateResult = core::MediaToolUpdate;
using ToolsInstallRequest = core::MediaToolsInstall;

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

struct ToolsInstallResult {
  bool started = false;

  template <class V>
  void Fields(V& v) {
    v("started", started);
  }
};

}  // namespace dovrik::media

DOVRIK_JSON_CODEC(dovrik::media::CheckResult);
DOVRIK_JSON_CODEC(dovrik::media::ToolsInstallResult);
