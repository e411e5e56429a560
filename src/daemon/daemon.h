// The running daemon: Start builds every long-lived service of the process in a fixed order under
// the single-instance lock (settings, token, vault and cipher, store, credentials, network,
// bandwidth, tools, HTTP downloader, engine, features, API server) and advertises the API port in
// daemon.json last; Close releases them again in the opposite order, withdrawing daemon.json first.
// A failure at any step closes what was built and is reported with the step's words in front.
//
// Thread-safety: RequestStop, Close, Withdraw and Advertise may be called from any thread. Close
// runs once; every caller gets that run's result. adv_mu_ serialises every write and removal of
// daemon.json, so a late write cannot recreate it after the withdrawal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/instance.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "daemon/daemon_logger.h"
#include "daemon/engine_registrar.h"
#include "feature/registry.h"
#include "security/vault.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::api {
class Server;
class FileTree;
}  // namespace dovrik::api

namespace dovrik::daemon {

inline constexpr core::Duration kAPIGrace = std::chrono::seconds(5);
inline constexpr core::Duration kRemotePortPeriod = std::chrono::seconds(2);
// Idle sockets of the HTTP transports are otherwise pruned only when the transport is used again.
inline constexpr core::Duration kIdleSweepPeriod = std::chrono::seconds(90);

struct DaemonOptions {
  config::Paths paths;
  core::Logger logger = core::DefaultLogger();
  std::shared_ptr<LevelVar> level;  // null: no level following
  bool level_fixed = false;         // --log-level given: the settings never change the level
  int port = 0;                     // --port; 0: not given
  std::string version;
  std::string commit;
  std::vector<feature::Feature> features;  // in setup order
  std::shared_ptr<const api::FileTree> ui;
};

// The start-up's answer when another daemon holds the lock; unwraps to config::ErrAnotherInstance.
struct AlreadyRunningError final : core::ErrorDetail {
  explicit AlreadyRunningError(config::DaemonInfo i) : info(std::move(i)) {}
  config::DaemonInfo info;  // all zero when that daemon's daemon.json could not be read
  // "a Dovrik daemon is already running (pid <pid>): http://127.0.0.1:<port>", or "... (still
  // starting)" when the pid is unknown.
  std::string Message() const override;
  core::Error Cause() const override { return config::ErrAnotherInstance; }
};

class Daemon {
 public:
  // Builds and starts everything. ctx is the shutdown-signal context: when it ends during the
  // start-up, the next step boundary returns its error unchanged. Errors as listed in daemon.cc,
  // an AlreadyRunningError unwrapped.
  [[nodiscard]] static core::Result<std::unique_ptr<Daemon>> Start(const core::Context& ctx,
                                                                   DaemonOptions options);
  // Close without announcements when the owner has not closed.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Asks the daemon to stop; any number of calls from any thread.
  void RequestStop();
  // Ends once a stop was requested (the API's shutdown route, a feature's quit).
  const core::Context& Stopped() const { return stop_ctx_; }
  // Runs the shutdown routine once, bounded by ctx where its steps take a bound; announce adds
  // "daemon stopping" and the final record. Step failures are logged at warn "shutdown: <step>" and
  // collected as "<step>: <cause>"; the routine never stops early.
  core::Result<void> Close(const core::Context& ctx, bool announce);
  // Whether the API server's stop ran past its grace: a request or stream handler may still run on
  // the daemon's objects, so an owner about to end the process must not destroy the daemon (its
  // destructor would wait for that handler). Read after Close returned.
  bool APIOverran() const { return api_overran_.load(); }
  // Removes daemon.json for good: later Advertise calls do nothing.
  core::Result<void> Withdraw();
  // Writes daemon.json unless withdrawn.
  core::Result<void> Advertise(const config::DaemonInfo& info);

  const config::DaemonInfo& Info() const { return info_; }
  // The settings manager; valid while the daemon exists.
  config::Manager& Settings() const { return *settings_; }
  const core::Logger& Log() const { return log_; }

 private:
  Daemon() = default;
  core::Result<void> Build(const core::Context& ctx, DaemonOptions& options);
  // The steps of Build, in order; each leaves what it built for Close to release.
  core::Result<void> TakeHome(const core::Context& ctx);
  core::Result<void> LoadSettings(DaemonOptions& options);
  core::Result<void> OpenStores(const core::Context& ctx);
  std::shared_ptr<feature::ToolSwitch> StartSharedServices();
  core::Result<void> BuildEngine(const core::Context& ctx, DaemonOptions& options,
                                 std::shared_ptr<feature::ToolSwitch> tools);
  core::Result<void> Serve(const core::Context& ctx, const std::string& token,
                           DaemonOptions& options);
  core::Result<std::unique_ptr<api::Server>> NewAPI(const std::string& token,
                                                    std::shared_ptr<const api::FileTree> ui);
  core::Result<void> DoClose(const core::Context& ctx, bool announce);
  void FollowLogLevel(std::shared_ptr<LevelVar> level, bool fixed);
  void WatchRemotePort(std::function<int()> remote_port, core::Duration period);
  void SweepIdleConnections(core::Duration period);

  // Built by Start, in this order; released by DoClose in the opposite one.
  config::Paths paths_;
  core::Logger log_;
  std::string version_;
  std::unique_ptr<config::Manager> settings_;
  std::shared_ptr<security::Vault> vault_;
  std::shared_ptr<security::CredentialStore> creds_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<netx::Factory> net_;
  std::unique_ptr<netx::Monitor> monitor_;
  std::shared_ptr<bandwidth::Manager> limits_;
  core::Env env_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<EngineRegistrar> registrar_;
  feature::Deps deps_;
  std::vector<feature::ActiveFeature> features_;
  std::unique_ptr<api::Server> srv_;
  config::DaemonInfo info_;
  config::ReleaseFunc release_lock_;

  core::Context run_ctx_ = core::Context::Background();
  core::CancelFunc run_cancel_;
  std::vector<std::jthread> watchers_;  // the level follower, the port watcher, the idle sweep
  core::CancelFunc watch_stop_;
  std::function<void()> unsub_level_;

  core::Context stop_ctx_ = core::Context::Background();
  core::CancelFunc stop_;

  std::mutex adv_mu_;  // guards withdrawn_ and the daemon.json file
  bool withdrawn_ = false;

  std::once_flag close_once_;
  core::Error close_err_;
  std::atomic<bool> api_overran_{false};
};

}  // namespace dovrik::daemon
