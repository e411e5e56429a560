// The media service: the one object behind the daemon's feature "media". It finds the external
// tools (yt-dlp, FFmpeg with ffprobe, a JavaScript runtime) wherever the user or the service put
// them, installs and updates the managed copies under "<data>/tools", reports their state, and
// serves the component routes of the local API. The daemon builds it once, puts its tool locator in
// place of its own (so every tool lookup of the daemon goes through discovery), and closes it at
// shutdown.
//
// Thread-safety: every public method may be called from any thread at once. mu_ guards the
// discovery caches (Python probe, versions, latest releases, lacking notes) and is held only for
// map and field accesses, never while a process runs or a request is made. The install job has its
// own mutex (job_mu_). The update slot admits one installation or update of a tool at a time; other
// callers wait for it as long as their own context allows. Settings are read through the getter of
// Env at each use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/feature_services.h"
#include "core/log.h"
#include "core/services.h"
#include "core/thread_group.h"
#include "media/components/tool.h"
#include "media/components/tool_installer.h"
#include "media/components/updater.h"
#include "media/convert.h"
#include "media/ffmpeg/runner.h"
#include "media/recipes.h"
#include "media/tools_status.h"
#include "media/ytdlp/command.h"

namespace dovrik::media {

inline constexpr core::Duration kDefaultInfoBudget = std::chrono::seconds(50);
inline constexpr core::Duration kDefaultAttemptTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kDefaultTransientRetryWait = std::chrono::seconds(3);
inline constexpr core::Duration kDefaultAutoUpdateDelay = std::chrono::minutes(2);
inline constexpr core::Duration kDefaultAutoUpdateInterval = std::chrono::hours(24);
// The first yt-dlp release that accepts a JavaScript runtime.
inline constexpr std::string_view kMinYtDlpRelease = "2025.11.12";
inline constexpr int kMinNodeMajor = 20;

// The search of the executable path for a file name: an absolute path or an error.
using LookPathFunc = std::function<core::Result<std::string>(std::string_view name)>;

struct Options {
  core::Env env;         // http and settings are required
  std::string data_dir;  // empty: env.data_dir
  core::Logger logger;  // default: discards every record
  std::string release_base_url;          // empty: the updater's own
  std::string latest_release_url;        // empty: the updater's own
  std::string deno_base_url;             // empty: components::kDenoBaseURL
  std::string ffmpeg_base_url;           // empty: components::kFFmpegBaseURL
  // Zero or negative durations take the defaults above.
  core::Duration info_budget{0};
  core::Duration attempt_timeout{0};
  core::Duration transient_retry_wait{0};
  LookPathFunc look_path;  // null: defaultLookPath
  core::Duration auto_update_delay{0};
  core::Duration auto_update_interval{0};
  bool allow_live_streams = false;
  // Times the caches, the automatic update and the installers' retry waits; null: the system's.
  const core::Clock* clock = nullptr;
};

// A yt-dlp attempt that is not worth making, and why.
struct skipped {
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

// The SHA-256 of a file, read with the context checked before every read. Replaceable, so a test
// can count or fail the hashing of outputs.
using FileDigestFunc = std::function<core::Result<std::array<uint8_t, 32>>(
    const core::Context& ctx, const std::string& path)>;
extern FileDigestFunc fileDigest;

// The named service "media.convert", for the daemon's other features.
using ConvertFunc = core::MediaConvertFunc;

class Service final : public apiutil::Module, public std::enable_shared_from_this<Service> {
 public:
  // Errors: "media: Env with HTTP and Settings is required", "media: data directory required",
  // the failure to make the data directory absolute.
  [[nodiscard]] static core::Result<std::shared_ptr<Service>> New(Options options);
  ~Service() override;

  // Cancels the background context and waits for the automatic update loop and a running install
  // job to end. Never fails; a second call does nothing more.
  core::Result<void> Close();

  // The tool locator bound to this service, for Env.tools of the daemon.
  std::shared_ptr<core::ToolLocator> Tools();

  // A fresh private scratch folder "<data>/tmp/media-*" (0700) and what removes it. Error: io
  // "cannot create a temporary directory" (operation "probe"), with a cleanup that does nothing.
  struct TempDir {
    std::string path;
    std::function<void()> cleanup;
  };
  [[nodiscard]] core::Result<TempDir> tmpDir() const;

  // --- Tool discovery ---
  // yt-dlp with its working folder set; the configured one without fallback, then the managed
  // copy, the search path and the Python module.
  [[nodiscard]] core::Result<ytdlp::Command> YtDlp();
  [[nodiscard]] core::Result<ytdlp::Command> findYtDlp();
  // The cached Python-module form of yt-dlp (found or not, for 60 s).
  std::optional<ytdlp::Command> pythonYtDlp();
  [[nodiscard]] core::Result<void> pythonProbe(const core::Context& ctx,
                                               const std::string& interpreter,
                                               const std::vector<std::string>& args) const;
  [[nodiscard]] core::Result<FFmpegFound> findFFmpeg();
  [[nodiscard]] core::Result<ffmpeg::Runner> ffmpegRunner();
  JSRuntimeInfo JSRuntime(const core::Context& ctx);
  std::vector<std::string> jsRuntimes(const core::Context& ctx, const ytdlp::Command& cmd);
  std::string ytdlpUnfit(const core::Context& ctx, const ytdlp::Command& cmd);
  void noteLacking(const core::Context& ctx, const std::string& message,
                   const ytdlp::Command& cmd);
  std::optional<skipped> youtubeSession(const core::Context& ctx,
                                        const std::vector<std::string>& runtimes,
                                        const ytdlp::Command& cmd);
  // The locator's answer for a tool name.
  [[nodiscard]] core::Result<std::string> LocateTool(std::string_view name);
  // The yt-dlp working folder "<data>/tmp/ytdlp-cwd".
  std::string ytdlpDir() const;

  // --- Tools status, install job and updates ---
  std::vector<ComponentStatus> Components(const core::Context& ctx);
  ToolsStatus toolsStatus(const core::Context& ctx);
  // Starts the installation job, or joins the one running. Errors: a validation error on "names"
  // (nothing starts), core::ErrClosed once the service is closed.
  [[nodiscard]] core::Result<void> InstallTools(const std::vector<std::string>& names);
  void CancelInstall();
  [[nodiscard]] core::Result<CheckResult> CheckComponent(const core::Context& ctx,
                                                         const std::string& name);
  // Installs or updates one tool, waiting for the update slot as long as ctx allows.
  [[nodiscard]] core::Result<UpdateResult> UpdateComponent(const core::Context& ctx,
                                                           const std::string& name);
  [[nodiscard]] core::Result<std::string> ytdlpVersion(const core::Context& ctx,
                                                       const ytdlp::Command& cmd);
  using VersionReader = std::function<core::Result<std::string>()>;
  [[nodiscard]] core::Result<std::string> cachedVersion(const std::string& key,
                                                        const std::string& path,
                                                        core::Duration max_age,
                                                        const VersionReader& reader);
  std::string latestOf(const std::string& tool);
  void setLatest(const std::string& tool, const std::string& value);
  std::string latestAssetOf(const std::string& tool);
  void setLatestAsset(const std::string& tool, const std::string& asset);
  void autoUpdateOnce(const core::Context& ctx);

  // --- Conversion ---
  // Converts path into folder (empty: its own) as format at quality; see Converter::Convert.
  [[nodiscard]] core::Result<std::string> Convert(const core::Context& ctx,
                                                  const std::string& path,
                                                  const std::string& folder,
                                                  std::string_view format,
                                                  std::string_view quality);
  ConvertFunc convertService();

  // --- Routes ---
  void RegisterRoutes(apiutil::Router& router) override;

  // --- Read-only after New ---
  const core::Env& env() const { return env_; }
  const std::string& dataDir() const { return data_dir_; }
  const core::Logger& log() const { return log_; }
  bool allowLive() const { return allow_live_; }
  core::Duration budget() const { return budget_; }
  core::Duration attemptTO() const { return attempt_to_; }
  core::Duration retryWait() const { return retry_wait_; }
  const core::Clock& clock() const { return *clock_; }
  const core::Context& ctx() const { return ctx_; }
  const components::Updater& updater() const { return updater_; }
  const components::ToolInstaller& installer() const { return tools_; }
  // The recipe book of information requests and media downloads; it guards itself.
  RecipeBook& recipes() { return recipes_; }

 private:
  Service() = default;
  std::shared_ptr<const core::Settings> settings() const;
  components::Tool denoTool() const;
  components::Tool ffmpegTool() const;
  void jobProgress(const std::string& tool, int64_t received, int64_t total);
  void runInstall(const core::Context& ctx, const std::set<std::string>& names);
  void autoUpdateLoop(core::Duration first, core::Duration interval);
  [[nodiscard]] core::Result<UpdateResult> updateTool(const core::Context& ctx,
                                                      const std::function<bool()>& active,
                                                      const components::Tool& tool);
  [[nodiscard]] core::Result<UpdateResult> updateYtDlp(const core::Context& ctx);
  bool ytdlpActive();
  [[nodiscard]] core::Result<std::string> lookPath(std::string_view name) const;

  // Set in New, read-only afterwards.
  core::Env env_;
  std::string data_dir_;
  core::Logger log_;
  bool allow_live_ = false;
  components::Updater updater_;
  components::ToolInstaller tools_;
  std::string deno_base_, ff_base_;
  core::Duration budget_{}, attempt_to_{}, retry_wait_{};
  LookPathFunc look_path_;
  std::shared_ptr<core::ToolLocator> base_tools_;
  const core::Clock* clock_ = nullptr;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  core::ThreadGroup wg_;
  std::once_flag closed_;
  RecipeBook recipes_;

  // The install job.
  std::mutex job_mu_;  // guards the job's fields; never held while cancel runs
  bool job_running_ = false;
  core::CancelFunc job_cancel_;
  std::string job_current_;
  int64_t job_received_ = 0, job_total_ = -1;
  std::map<std::string, std::string> job_errs_;

  struct versionEntry {
    core::Time mod{};
    int64_t size = 0;
    std::chrono::steady_clock::time_point at{};
    std::string version;
  };
  std::mutex mu_;  // guards the fields below
  std::optional<ytdlp::Command> py_cmd_;
  std::optional<std::chrono::steady_clock::time_point> py_checked_;
  std::map<std::string, versionEntry> versions_;
  std::map<std::string, std::string> latest_;
  std::map<std::string, std::string> latest_asset_;
  std::map<std::string, std::string> lack_;

  // The update slot: holding its one token means a tool is being installed or updated.
  core::Channel<int> update_mu_{1};
};

// Whether path is a regular file (links followed) this process may execute.
bool isExecutable(const std::string& path);
// "--version" of an executable: the first dotted version in its standard output (20 s).
[[nodiscard]] core::Result<std::string> toolVersion(const core::Context& ctx,
                                                    const std::string& path);
int nodeMajor(std::string_view version);
bool takesJSRuntime(std::string_view version);
[[nodiscard]] core::Result<std::string> defaultLookPath(std::string_view name);

// "not found: unknown component %q".
core::Error unknownComponent(const std::string& name);

// The FFmpeg hint of a system without a build to install.
std::string ffmpegHint();

}  // namespace dovrik::media
