// The media tools' state, installation and updates: the entries the component routes show, the
// background installation job, one tool's check against its latest release and its update, and
// the automatic yt-dlp update. One ToolManager lives inside its media::Service, whose installers,
// discovery and thread group it uses.
//
// Thread-safety: every public method may be called from any thread at once. job_mu_ guards the
// job's fields and is never held while a cancel function runs; latest_mu_ guards the latest
// releases seen. The update slot admits one installation or update of a tool at a time; other
// callers wait for it as long as their own context allows.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "media/components/tool.h"
#include "media/internal/tools_status.h"

namespace dovrik::media {

class Service;

class ToolManager {
 public:
  explicit ToolManager(Service& svc) : svc_(svc) {}
  ToolManager(const ToolManager&) = delete;
  ToolManager& operator=(const ToolManager&) = delete;

  std::vector<ComponentStatus> Components(const core::Context& ctx);
  ToolsStatus ToolsStatusNow(const core::Context& ctx);
  // Starts the installation job, or joins the one running. Errors: a validation error on "names"
  // (nothing starts), core::ErrClosed once the service is closed.
  [[nodiscard]] core::Result<void> InstallTools(const std::vector<std::string>& names);
  void CancelInstall();
  [[nodiscard]] core::Result<CheckResult> CheckComponent(const core::Context& ctx,
                                                         const std::string& name);
  // Installs or updates one tool, waiting for the update slot as long as ctx allows.
  [[nodiscard]] core::Result<UpdateResult> UpdateComponent(const core::Context& ctx,
                                                           const std::string& name);
  // The running job's progress on tool; ignored for any other.
  void JobProgress(const std::string& tool, int64_t received, int64_t total);
  // Sleeps first, then updates yt-dlp every interval, until the service closes.
  void AutoUpdateLoop(core::Duration first, core::Duration interval);

 private:
  friend class Service;

  std::string LatestOf(const std::string& tool);
  void SetLatest(const std::string& tool, const std::string& value);
  std::string LatestAssetOf(const std::string& tool);
  void SetLatestAsset(const std::string& tool, const std::string& asset);
  void AutoUpdateOnce(const core::Context& ctx);
  void RunInstall(const core::Context& ctx, const std::set<std::string>& names);
  [[nodiscard]] core::Result<UpdateResult> UpdateTool(const core::Context& ctx,
                                                      const std::function<bool()>& active,
                                                      const components::Tool& tool);
  [[nodiscard]] core::Result<UpdateResult> UpdateYtDlp(const core::Context& ctx);
  bool YtdlpActive();

  // Set at construction.
  Service& svc_;

  // The install job.
  std::mutex job_mu_;  // guards the job's fields; never held while cancel runs
  bool job_running_ = false;
  core::CancelFunc job_cancel_;
  std::string job_current_;
  int64_t job_received_ = 0, job_total_ = -1;
  std::map<std::string, std::string> job_errs_;

  std::mutex latest_mu_;  // guards the fields below
  std::map<std::string, std::string> latest_;
  std::map<std::string, std::string> latest_asset_;

  // The update slot: holding its one token means a tool is being installed or updated.
  core::Channel<int> update_mu_{1};
};

// "not found: unknown component %q".
core::Error UnknownComponentError(const std::string& name);

// The FFmpeg hint of a system without a build to install.
std::string FfmpegHint();

}  // namespace dovrik::media
