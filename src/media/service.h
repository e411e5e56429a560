// The media service: the one object behind the daemon's feature "media". It finds the external
// tools (yt-dlp, FFmpeg with ffprobe, a JavaScript runtime) wherever the user or the service put
// them, installs and updates the managed copies under "<data>/tools", reports their state, and
// serves the component routes of the local API. The daemon builds it once, puts its tool locator in
// place of its own (so every tool lookup of the daemon goes through discovery), and closes it at
// shutdown.
//
// The tool discovery (media/discovery.h) and the tools' installation and updates
// (media/tool_manager.h) are members of their own, each with its locks.
//
// Thread-safety: every public method may be called from any thread at once. Settings are read
// through the getter of Env at each use.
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
#include "media/ffmpeg/runner.h"
#include "media/internal/convert.h"
#include "media/internal/discovery.h"
#include "media/internal/recipes.h"
#include "media/internal/tool_manager.h"
#include "media/internal/tools_status.h"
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

struct Options {
  core::Env env;                   // http and settings are required
  std::string data_dir;            // empty: env.data_dir
  core::Logger logger;             // default: discards every record
  std::string release_base_url;    // empty: the updater's own
  std::string latest_release_url;  // empty: the updater's own
  std::string deno_base_url;       // empty: components::kDenoBaseURL
  std::string ffmpeg_base_url;     // empty: components::kFFmpegBaseURL
  // Zero or negative durations take the defaults above.
  core::Duration info_budget{0};
  core::Duration attempt_timeout{0};
  core::Duration transient_retry_wait{0};
  LookPathFunc look_path;  // null: DefaultLookPath
  core::Duration auto_update_delay{0};
  core::Duration auto_update_interval{0};
  bool allow_live_streams = false;
  // Times the caches, the automatic update and the installers' retry waits; null: the system's.
  const core::Clock* clock = nullptr;
};

// The SHA-256 of a file, read with the context checked before every read. Replaceable, so a test
// can count or fail the hashing of outputs.
using FileDigestFunc = std::function<core::Result<std::array<uint8_t, 32>>(
    const core::Context& ctx, const std::string& path)>;
extern FileDigestFunc file_digest;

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
  [[nodiscard]] core::Result<TempDir> TmpDir() const;

  // Where the tools are and what they can do.
  Discovery& discovery() { return *discovery_; }
  // The tools' state, installation and updates.
  ToolManager& tool_manager() { return tool_manager_; }

  // --- Conversion ---
  // Converts path into folder (empty: its own) as format at quality; see Converter::Convert.
  [[nodiscard]] core::Result<std::string> Convert(const core::Context& ctx, const std::string& path,
                                                  const std::string& folder,
                                                  std::string_view format,
                                                  std::string_view quality);
  ConvertFunc ConvertService();

  // --- Routes ---
  void RegisterRoutes(apiutil::Router& router) override;

  // --- Read-only after New ---
  const core::Env& env() const { return env_; }
  const std::string& data_dir() const { return data_dir_; }
  const core::Logger& log() const { return log_; }
  bool allow_live() const { return allow_live_; }
  core::Duration budget() const { return budget_; }
  core::Duration attempt_to() const { return attempt_to_; }
  core::Duration retry_wait() const { return retry_wait_; }
  const core::Clock& clock() const { return *clock_; }
  const core::Context& ctx() const { return ctx_; }
  const components::Updater& updater() const { return updater_; }
  // The recipe book of information requests and media downloads; it guards itself.
  RecipeBook& recipes() { return recipes_; }

 private:
  Service() = default;
  friend class Discovery;
  friend class ToolManager;

  std::shared_ptr<const core::Settings> settings() const;
  components::Tool DenoTool() const;
  components::Tool FfmpegTool() const;

  // Set in New, read-only afterwards.
  core::Env env_;
  std::string data_dir_;
  core::Logger log_;
  bool allow_live_ = false;
  components::Updater updater_;
  components::ToolInstaller tools_;
  std::string deno_base_, ff_base_;
  core::Duration budget_{}, attempt_to_{}, retry_wait_{};
  const core::Clock* clock_ = nullptr;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  core::ThreadGroup wg_;
  std::once_flag closed_;
  RecipeBook recipes_;

  std::unique_ptr<Discovery> discovery_;
  ToolManager tool_manager_{*this};
};

}  // namespace dovrik::media
