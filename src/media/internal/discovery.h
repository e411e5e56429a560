// Where the media service finds its external tools: yt-dlp (the configured one without fallback,
// then the managed copy, the search path and the Python module), FFmpeg with ffprobe, and a
// JavaScript runtime; and what each found yt-dlp can do (its version, whether it takes the
// runtime, what a run found lacking). One Discovery lives inside its media::Service, which it
// reads for the settings, the managed copies' folder, the clock and the background context.
//
// Thread-safety: every public method may be called from any thread at once. mu_ guards the caches
// (Python probe, versions, lacking notes) and is held only for map and field accesses, never
// while a process runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/services.h"
#include "media/ffmpeg/runner.h"
#include "media/ytdlp/command.h"

namespace dovrik::media {

class Service;

// The search of the executable path for a file name: an absolute path or an error.
using LookPathFunc = std::function<core::Result<std::string>(std::string_view name)>;

// A yt-dlp attempt that is not worth making, and why.
struct SkippedAttempt {
  std::string reason;  // a media failure reason code
  std::string message;
};

// The JavaScript runtime in use.
struct JSRuntimeInfo {
  std::string name;  // "deno" or "node"
  std::string path;
  std::string source;   // "managed" or "path"
  std::string version;  // for Node.js "node <version>"
  bool found = false;
};

struct FFmpegFound {
  std::string ffmpeg;
  std::string ffprobe;  // empty: not found
  std::string source;   // "settings", "managed" or "path"
};

class Discovery {
 public:
  // look_path null: DefaultLookPath. base_tools: the daemon's own locator, asked for every other
  // tool (null: the search path).
  Discovery(Service& svc, LookPathFunc look_path, std::shared_ptr<core::ToolLocator> base_tools);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // yt-dlp with its working folder set; the configured one without fallback, then the managed
  // copy, the search path and the Python module.
  [[nodiscard]] core::Result<ytdlp::Command> YtDlp();
  [[nodiscard]] core::Result<ytdlp::Command> FindYtDlp();
  // The cached Python-module form of yt-dlp (found or not, for 60 s).
  std::optional<ytdlp::Command> PythonYtDlp();
  // Makes the next PythonYtDlp probe again (after a managed copy was installed).
  void ForgetPython();
  [[nodiscard]] core::Result<void> PythonProbe(const core::Context& ctx,
                                               const std::string& interpreter,
                                               const std::vector<std::string>& args) const;
  [[nodiscard]] core::Result<FFmpegFound> FindFFmpeg();
  [[nodiscard]] core::Result<ffmpeg::Runner> FfmpegRunner();
  JSRuntimeInfo JSRuntime(const core::Context& ctx);
  std::vector<std::string> JsRuntimes(const core::Context& ctx, const ytdlp::Command& cmd);
  std::string YtdlpUnfit(const core::Context& ctx, const ytdlp::Command& cmd);
  void NoteLacking(const core::Context& ctx, const std::string& message, const ytdlp::Command& cmd);
  std::optional<SkippedAttempt> YoutubeSession(const core::Context& ctx,
                                               const std::vector<std::string>& runtimes,
                                               const ytdlp::Command& cmd);
  // The locator's answer for a tool name.
  [[nodiscard]] core::Result<std::string> LocateTool(std::string_view name);
  // The yt-dlp working folder "<data>/tmp/ytdlp-cwd".
  std::string YtdlpDir() const;

  [[nodiscard]] core::Result<std::string> YtdlpVersion(const core::Context& ctx,
                                                       const ytdlp::Command& cmd);
  using VersionReader = std::function<core::Result<std::string>()>;
  // reader's answer, kept while the file at path keeps its time and size (and, when max_age is
  // positive, for that long).
  [[nodiscard]] core::Result<std::string> CachedVersion(const std::string& key,
                                                        const std::string& path,
                                                        core::Duration max_age,
                                                        const VersionReader& reader);

 private:
  [[nodiscard]] core::Result<std::string> LookPath(std::string_view name) const;

  // Set at construction.
  Service& svc_;
  LookPathFunc look_path_;
  std::shared_ptr<core::ToolLocator> base_tools_;

  struct VersionEntry {
    core::Time mod{};
    int64_t size = 0;
    std::chrono::steady_clock::time_point at{};
    std::string version;
  };
  std::mutex mu_;  // guards the fields below
  std::optional<ytdlp::Command> py_cmd_;
  std::optional<std::chrono::steady_clock::time_point> py_checked_;
  std::map<std::string, VersionEntry> versions_;
  std::map<std::string, std::string> lack_;
};

// Whether path is a regular file (links followed) this process may execute.
bool IsExecutable(const std::string& path);
// "--version" of an executable: the first dotted version in its standard output (20 s).
[[nodiscard]] core::Result<std::string> ToolVersion(const core::Context& ctx,
                                                    const std::string& path);
int NodeMajor(std::string_view version);
bool TakesJSRuntime(std::string_view version);
[[nodiscard]] core::Result<std::string> DefaultLookPath(std::string_view name);

}  // namespace dovrik::media
