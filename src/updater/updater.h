// The updater service: it fetches the signed release feed named by updates.feedUrl, verifies it
// with the trusted key, decides whether a newer release can be installed on this machine and how,
// remembers the outcome, checks once a day on its own when updates.autoCheck allows it, and clears
// what an interrupted installation left beside the executable. The daemon builds one, starts it
// and mounts its routes; `dovrik update` builds a private one that it never starts.
//
// Thread-safety: every method may be called from any thread. Check holds no lock while it
// fetches; mu_ guards last_, installed_, started_, closed_ and cancel_ and is never held across
// I/O. fs_mu_ serialises every change of the program's folder and is taken before mu_. The
// background task alone touches the schedule's timer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiutil/http.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/services.h"
#include "core/timefmt.h"
#include "updater/internal/feed.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::core {
struct Settings;
}

namespace dovrik::updater {

// The outcome of one check, as the routes and `dovrik update` show it.
struct CheckResult {
  std::string current;
  std::string latest;
  bool available = false;
  bool can_apply = false;
  std::string reason;  // why nothing is offered or why it cannot be applied
  std::map<std::string, std::string> notes;
  std::optional<core::OffsetTime> published_at;  // with the offset the feed gave
  std::string channel;
  bool signature_valid = false;
  std::string install_kind;
  std::optional<Asset> asset;
  core::Time checked_at{};  // when the check began
  std::string error;        // why the feed was rejected
  std::string download_dir;

  template <class V>
  void Fields(V& v) {
    v("current", current);
    v("latest", latest, core::kOmitEmpty);
    v("available", available);
    v("canApply", can_apply);
    v("reason", reason, core::kOmitEmpty);
    v("notes", notes, core::kOmitEmpty);
    v("publishedAt", published_at, core::kOmitEmpty);
    v("channel", channel, core::kOmitEmpty);
    v("signatureValid", signature_valid);
    v("installKind", install_kind);
    v("asset", asset, core::kOmitEmpty);
    v("checkedAt", checked_at);
    v("error", error, core::kOmitEmpty);
    v("downloadDir", download_dir, core::kOmitEmpty);
  }
};

// The error of a check whose feed failed its signature: the result that reports it (signatureValid
// false, error set) travels with the error, which wraps ErrFeedSignature.
struct FeedRejection final : core::ErrorDetail {
  FeedRejection(CheckResult r, core::Error e) : result(std::move(r)), err(std::move(e)) {}
  CheckResult result;
  core::Error err;
  std::string Message() const override { return err.Message(); }
  core::Error Cause() const override { return err; }
};

// The status route's answer.
struct StatusResult {
  std::string current;
  std::string download_dir;
  bool auto_check = false;
  std::optional<core::Time> last_check;  // in UTC

  template <class V>
  void Fields(V& v) {
    v("current", current);
    v("downloadDir", download_dir, core::kOmitEmpty);
    v("autoCheck", auto_check);
    v("lastCheck", last_check, core::kOmitEmpty);
  }
};

// What Apply did.
struct ApplyResult {
  bool applied = false;           // files were replaced in place
  bool restart_required = false;  // with applied: the new version runs after a restart
  bool launch_required = false;   // the installer at installer_path must be launched
  std::string installer_path;
  std::string version;
  std::string kind;                   // the asset kind used
  std::vector<std::string> replaced;  // in swap order

  template <class V>
  void Fields(V& v) {
    v("applied", applied);
    v("restartRequired", restart_required);
    v("launchRequired", launch_required, core::kOmitEmpty);
    v("installerPath", installer_path, core::kOmitEmpty);
    v("version", version);
    v("kind", kind);
    v("replaced", replaced, core::kOmitEmpty);
  }
};

// The rollback route's answer.
struct RollbackResult {
  std::vector<std::string> restored;
  bool restart_required = true;

  template <class V>
  void Fields(V& v) {
    v("restored", restored);
    v("restartRequired", restart_required);
  }
};

// One executable to replace: its file name in the program's folder and the verified new file.
struct StagedFile {
  std::string name;
  std::string staged;
};

// The managed executable besides the running one.
inline constexpr std::string_view kNativeHostName = "dovrik-native-host";

// A file move of installation: the rename system call by default, replaced by tests to inject
// failures. The error carries the errno (platform::ErrnoOf).
using RenameFunc =
    std::function<core::Result<void>(const std::string& from, const std::string& to)>;
// The plain rename(2), without the retry of platform::RenameReplace, which would blur an injected
// failure.
core::Result<void> SystemRename(const std::string& from, const std::string& to);

struct Options {
  config::Manager* settings = nullptr;                    // required
  std::shared_ptr<core::HTTPClientFactory> http;          // required
  config::Paths paths;                                    // for DownloadDir
  std::string version;                                    // the running version
  std::optional<core::Logger> logger;                     // default: core::DefaultLogger()
  std::function<core::Result<std::string>()> executable;  // default: platform::ExecutablePath
  const core::Clock* clock = nullptr;  // time and timers; default: the system clock
  // Told, on the background task, when an automatic check finds a release this copy can install.
  std::function<void(const CheckResult&)> on_available;

  // For tests; the defaults are what the program uses.
  core::Duration interval = std::chrono::hours(24);         // between automatic checks
  core::Duration first_delay = std::chrono::minutes(2);     // the shortest wait before one
  core::Duration stall_timeout = std::chrono::seconds(60);  // of asset downloads
  RenameFunc rename;                                        // default: SystemRename
};

// The saved installer's name: the URL path's last element through security::SanitizeFilename
// (128 bytes), else "dovrik-<version>-installer".
std::string InstallerName(std::string_view url, std::string_view version);

// "no data received": the stall watchdog's cancellation cause.
extern const core::Error ErrNoDataReceived;

class Updater final : public apiutil::Module {
 public:
  // The updater for the trusted public key text (padded base64 of 32 bytes). Errors:
  // "updater: Options.Settings is required", "updater: Options.HTTP is required", "updater:
  // trusted public key: <why>".
  [[nodiscard]] static core::Result<std::unique_ptr<Updater>> New(std::string_view public_key,
                                                                  Options options);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the background task once (stale staging folders removed, then the daily schedule);
  // returns at once. Does nothing after an earlier Start or Close.
  void Start(const core::Context& ctx);

  // Fetches, verifies and evaluates the feed. Errors: a ValidationError of updates.feedUrl for an
  // address that is not an acceptable https URL (nothing recorded); the fetch's task error; a
  // rejected signature a FeedRejection (holding the result) that wraps ErrFeedSignature; other
  // invalid content a corrupted task error of operation "check". updates.lastCheck is written
  // unless ctx ended, after a failed fetch too. Only a successful check replaces Last.
  [[nodiscard]] core::Result<CheckResult> Check(const core::Context& ctx);

  // A copy of the last successful check's result.
  std::optional<CheckResult> Last() const;

  // <cache>/updates, else <data>/updates; empty when that folder is empty or not absolute.
  std::string DownloadDir() const;

  // Cancels the background task and a running installation, waits for the task, then for any
  // file operation in progress. Harmless twice; it cannot fail.
  void Close();

  // The running executable: absolute, links resolved where possible, cleaned.
  [[nodiscard]] core::Result<std::string> CurrentExecutable() const;
  // The install kind of the running executable; "standalone" (with a warning) when it cannot be
  // located.
  std::string InstallKind() const;

  // An open answer of status 200 to a GET of url, under timeout (0: none) and ctx. Redirects to
  // anything but https are refused. Errors are task errors of operation op.
  [[nodiscard]] core::Result<core::HTTPResponse> Get(const core::Context& ctx,
                                                     const std::string& url, std::string_view op,
                                                     core::Duration timeout) const;

  // Removes every folder named .dovrik-update-… beside the running executable.
  void CleanupStaging();

  // Fetches asset into fd (open, writable, empty; the caller closes it) in one pass with its
  // SHA-256, then flushes it. No overall deadline: stall_timeout without a byte (connect and
  // headers included) ends it with a retryable timeout error. Errors (task errors): invalid_input
  // "asset URL: <why>"; the request's errors; corrupted "the server announces %d bytes, the
  // update feed %d" and "received %d bytes, the update feed announces %d"; checksum_mismatch
  // (operation verify); io (operation write) for the file; the context's own error when it ended
  // mid-copy. A failure leaves fd partly written.
  [[nodiscard]] core::Result<void> Download(const core::Context& ctx, int fd, const Asset& asset);

  // Downloads the installer of version into DownloadDir() and returns its path; the folder then
  // holds no other regular file. ErrFeatureNotAvailable ("...: no cache directory configured for
  // update installers") before any request when there is no such folder. A failure leaves the
  // folder as it was (but for the folder itself when it was created).
  [[nodiscard]] core::Result<std::string> SaveInstaller(const core::Context& ctx,
                                                        std::string_view version,
                                                        const Asset& asset);

  // Installs the release a fresh check offers: in place for a standalone copy (each replaced
  // executable kept as <name>.old), or the installer saved for the desktop application. One
  // Apply or Rollback at a time: ErrConflict "…: an update is already being applied". Other
  // refusals: ErrFeatureNotAvailable (shutting down, package manager, no asset), ErrInvalidState
  // (already installed, nothing newer); the check's and the installation's task errors. A
  // failure leaves the program's folder as it was.
  [[nodiscard]] core::Result<ApplyResult> Apply(const core::Context& ctx);

  // Puts every <name>.old of the managed executables back and answers the restored paths.
  // ErrConflict while an installation runs; ErrInvalidState "…: no previous version to restore".
  [[nodiscard]] core::Result<std::vector<std::string>> Rollback();

  // The running version, the updates folder and the schedule's settings; no network.
  StatusResult Status() const;

  // GET /api/v1/updates/check on both listeners; status, apply and rollback on the local one.
  void RegisterRoutes(apiutil::Router& router) override;

  // Moves the staged files into dir, keeping each old file as <name>.old (an older one parked in
  // staging as <name>.previous), and undoes every move on a failure. The old file is linked to
  // its backup before the new one is renamed over it, so <name> exists at every moment. Answers
  // the replaced paths in order. Callers hold fs_mu_ (the tests call it directly).
  [[nodiscard]] core::Result<std::vector<std::string>> Swap(const std::string& dir,
                                                            const std::string& staging,
                                                            const std::vector<StagedFile>& files);

  // The schedule's next arming (for tests): the delay of the armed timer, none when disarmed.
  std::optional<core::Duration> ArmedDelay() const;
  // How many settings changes the schedule has taken in (for tests): a check records its time in
  // the settings, and the schedule arms again from that record when it takes the change in.
  int64_t SettingsTaken() const;

 private:
  Updater() = default;

  [[nodiscard]] core::Result<std::string> FetchFeed(const core::Context& ctx,
                                                    const std::string& url) const;
  void Evaluate(const Feed& feed, const core::Settings& settings, CheckResult& result) const;
  void RecordCheck(core::Time checked_at);
  void Loop(const core::Context& ctx);
  void Arm(const core::Settings& settings);
  void RunScheduledCheck(const core::Context& ctx);
  [[nodiscard]] core::Result<std::vector<std::string>> InstallStandalone(const core::Context& ctx,
                                                                         const Asset& asset);
  void DropStaleBackups(const std::string& dir, const std::vector<StagedFile>& files);
  // The names this copy manages: the running executable's own, then the native host.
  std::vector<std::string> ManagedNames(const std::string& exe) const;

  // Set at construction.
  config::Manager* settings_ = nullptr;
  std::shared_ptr<core::HTTPClientFactory> http_;
  config::Paths paths_;
  std::string version_;
  core::Logger log_;
  std::function<core::Result<std::string>()> executable_;
  const core::Clock* clock_ = nullptr;
  std::function<void(const CheckResult&)> on_available_;
  std::string pub_;
  bool takes_updates_ = true;  // false when pub_ is the placeholder key
  std::string goos_;
  std::string goarch_;
  core::Duration interval_{};
  core::Duration first_delay_{};
  core::Duration stall_timeout_{};
  RenameFunc rename_;
  core::Context closing_ = core::Context::Background();
  core::CancelFunc stop_closing_;

  std::atomic<bool> applying_ = false;  // an installation or rollback runs
  std::mutex fs_mu_;                    // held by every change of the program's folder

  mutable std::mutex mu_;
  std::optional<CheckResult> last_;  // guarded by mu_
  std::string installed_;            // guarded by mu_: installed in place, waiting for a restart
  bool started_ = false;             // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  core::CancelFunc cancel_;          // guarded by mu_
  std::thread task_;                 // joined by Close

  // The schedule; used by the background task only, but for wake_, fired_ and armed_delay_.
  mutable std::mutex wake_mu_;
  core::CancelFunc wake_;                      // guarded by wake_mu_: ends the task's wait
  bool fired_ = false;                         // guarded by wake_mu_
  std::optional<core::Duration> armed_delay_;  // guarded by wake_mu_
  int64_t settings_taken_ = 0;                 // guarded by wake_mu_
  core::TimerService::Timer timer_;
};

}  // namespace dovrik::updater

DOVRIK_JSON_CODEC(dovrik::updater::Asset);
DOVRIK_JSON_CODEC(dovrik::updater::CheckResult);
DOVRIK_JSON_CODEC(dovrik::updater::StatusResult);
DOVRIK_JSON_CODEC(dovrik::updater::ApplyResult);
DOVRIK_JSON_CODEC(dovrik::updater::RollbackResult);
