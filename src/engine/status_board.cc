// What the engine tells about itself (version, folders, capabilities), the settings as clients see
// and replace them, named speed overrides, and purging old finished tasks from the history.
#include <algorithm>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/version.h"
#include "engine/internal/stats_ticker.h"
#include "engine/internal/status_board.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// The capabilities a registered downloader brings, by its name.
std::vector<std::string_view> DownloaderCapabilities(std::string_view name) {
  // The returned view points into the caller's string, so the result must be used while that
  // string is alive. Info copies each view into a std::string key at once.
  if (name == "http" || name == "ftp" || name == "sftp" || name == "webdav" || name == "s3" ||
      name == "torrent" || name == "metalink") {
    return {name};
  }
  // One name can bring several capabilities: "media" also turns on "hls" and "dash", while
  // "plugin" and names such as "plugin:x" all map to the single key "plugins". An unknown name
  // brings none.
  if (name == "media") return {"media", "hls", "dash"};
  if (name == "plugin" || name.starts_with("plugin:")) return {"plugins"};
  return {};
}

}  // namespace

// The bandwidth part may be empty, and SetSpeedOverride checks for that before using it.
internal::StatusBoard::StatusBoard(Parts parts)
    : table_(parts.table),
      bus_(parts.bus),
      stats_(parts.stats),
      ticker_(parts.ticker),
      cfg_(parts.cfg),
      hooks_(parts.hooks),
      env_(parts.env),
      version_(std::move(parts.version)),
      paths_(std::move(parts.paths)),
      bw_(std::move(parts.bandwidth)) {}

// started_at_ has no lock of its own. It is guarded by the task table's mutex, which Info takes as
// well when it reads the value.
void internal::StatusBoard::SetStartedAt(core::Time at) {
  core::MutexLock lock(table_.mu());
  started_at_ = at;
}

core::EventBus& internal::StatusBoard::Events() { return bus_; }

core::Result<std::vector<core::DayStats>> internal::StatusBoard::History(int days) {
  return stats_.History(days);
}

core::Result<std::vector<core::NetworkErrorRecord>> internal::StatusBoard::NetworkErrors(
    int limit) {
  return stats_.NetworkErrors(limit);
}

core::EngineInfo internal::StatusBoard::Info() {
  // One settings snapshot serves both the "remote" capability and the default folder, so a change
  // in between cannot mix two versions in one answer.
  auto settings = cfg_.Current();
  std::map<std::string, bool> caps;
  // Each known capability starts as false, so clients find the key even when nothing provides it.
  // The later steps only switch values on, until the declared ones are applied.
  for (std::string_view k : {"http", "ftp", "sftp", "webdav", "s3", "torrent", "media", "ytdlp",
                             "ffmpeg", "hls", "dash", "plugins", "keyring"}) {
    caps[std::string(k)] = false;
  }
  caps["remote"] = settings->api.remote.enabled;
  for (const auto& name : hooks_.Downloaders()) {
    for (auto c : DownloaderCapabilities(name)) caps[std::string(c)] = true;
  }
  // Without a tools object, "ytdlp" and "ffmpeg" keep the false set above.
  if (env_.tools) {
    for (auto [tool, cap] : {std::pair<std::string_view, std::string_view>{"yt-dlp", "ytdlp"},
                             {"ffmpeg", "ffmpeg"}}) {
      if (env_.tools->Path(tool)) caps[std::string(cap)] = true;
    }
  }
  auto [declared, commit] = hooks_.Declared();
  // Declared values are applied last and win over whatever was detected. They can switch a
  // capability off or add a key that is not in the list above.
  for (auto& [name, value] : declared) caps[name] = value;

  core::EngineInfo info;
  info.version = version_;
  info.commit = std::move(commit);
  info.os = std::string(core::BuildOS());
  info.arch = std::string(core::BuildArch());
  {
    // The lock covers only this read; the hooks, settings and tools above are asked without
    // holding it.
    core::MutexLock lock(table_.mu());
    info.started_at = started_at_;
  }
  info.data_dir = paths_.data;
  info.config_dir = paths_.config;
  info.default_dir = settings->downloads.default_dir;
  info.capabilities = std::move(caps);
  return info;
}

std::shared_ptr<const core::Settings> internal::StatusBoard::Settings() {
  return std::make_shared<const core::Settings>(config::ClientView(*cfg_.Current()));
}

core::Result<std::shared_ptr<const core::Settings>> internal::StatusBoard::UpdateSettings(
    const core::Context&, const core::Settings& settings) {
  // The hooks have run when Replace returns, so the engine acts on what the caller replaced.
  auto stored = cfg_.Replace(settings);
  if (!stored) return core::Fail(stored.error());
  // The answer is built from what Replace returned and not from the argument, and it goes through
  // the same client view as Settings.
  return std::make_shared<const core::Settings>(config::ClientView(*stored));
}

// Without a bandwidth manager the call does nothing and the caller is not told.
void internal::StatusBoard::SetSpeedOverride(std::string_view name, int64_t limit) {
  if (bw_) bw_->SetOverride(std::string(name), limit);
}

core::GlobalStats internal::StatusBoard::Stats() {
  core::GlobalStats s = ticker_.ComputeStats();
  s.history = stats_.Samples();
  return s;
}

}  // namespace dovrik::engine
