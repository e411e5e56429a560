// The start-up and shutdown of the daemon. Start-up failures, by step: "create the Dovrik
// directories", the AlreadyRunningError (unwrapped) or "take the single-instance lock", "load the
// settings", "set api.port", "load the API token", "open the secret vault", "open the database",
// "open the credential store", "create the engine", "set up the features", "start the engine",
// "create the API server" (or "feature <name>: routes: ..."), "start the API server", "write
// daemon.json".
#include "daemon/daemon.h"

#include <unistd.h>


#include <fmt/format.h>

#include "api/server.h"
#include "bandwidth/manager.h"
#include "config/manager.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/settings.h"
#include "daemon/extension_origins.h"
#include "engine/engine.h"
#include "netx/factory.h"
#include "netx/monitor.h"
#include "platform/tool_locator.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/options.h"
#include "security/cipher.h"
#include "security/credentials.h"
#include "store/store.h"

namespace dovrik::daemon {

std::string AlreadyRunningError::Message() const {
  if (info.pid == 0) return "a Dovrik daemon is already running (still starting)";
  return fmt::format("a Dovrik daemon is already running (pid {}): http://127.0.0.1:{}", info.pid,
                     info.port);
}

Daemon::~Daemon() { (void)Close(core::Context::Background(), false); }

void Daemon::RequestStop() {
  if (stop_) stop_();
}

core::Result<std::unique_ptr<Daemon>> Daemon::Start(const core::Context& ctx,
                                                    DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->paths_ = options.paths;
  d->log_ = options.logger;
  d->version_ = options.version;
  auto [stop_ctx, stop] = core::WithCancel(core::Context::Background());
  d->stop_ctx_ = stop_ctx;
  d->stop_ = stop;
  if (auto built = d->Build(ctx, options); !built) {
    // Releases exactly what was built; the lock last.
    (void)d->Close(core::Context::Background(), false);
    return core::Fail(built.error());
  }
  return d;
}

namespace {

// After a step marked (S): its failure with the step's words, else the signal context's end.
core::Result<void> CheckStep(const core::Context& ctx, std::string_view words,
                             const core::Error& err) {
  if (err) return core::Fail(core::Wrap(err, words));
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  return {};
}

template <class T>
core::Error ErrorOf(const core::Result<T>& r) {
  return r ? core::Error() : r.error();
}

}  // namespace

core::Result<void> Daemon::Build(const core::Context& ctx, DaemonOptions& options) {
  // 1. The folders and the single-instance lock: a second daemon stops here.
  if (auto taken = TakeHome(ctx); !taken) return taken;
  // 2. The settings, with the port and the log level the command line asked for.
  if (auto loaded = LoadSettings(options); !loaded) return loaded;
  // 3. The API token, the secret vault, the database and the credential store.
  auto token = config::LoadOrCreateToken(paths_);
  if (auto step = CheckStep(ctx, "load the API token", ErrorOf(token)); !step) return step;
  if (auto opened = OpenStores(ctx); !opened) return opened;
  // 4. The services the engine and the features share: network, bandwidth, tools.
  std::shared_ptr<feature::ToolSwitch> tools = StartSharedServices();
  // 5. The engine, and the features set up over it.
  if (auto built = BuildEngine(ctx, options, tools); !built) return built;
  // 6. The engine started, the API served and the daemon advertised in daemon.json.
  return Serve(ctx, *token, options);
}

core::Result<void> Daemon::TakeHome(const core::Context& ctx) {
  // (S) directories.
  auto made = paths_.EnsureDirs();
  if (auto step = CheckStep(ctx, "create the Dovrik directories", ErrorOf(made)); !step) {
    return step;
  }
  // (S) lock.
  auto lock = config::AcquireLock(paths_.LockFile());
  if (!lock) {
    if (core::Is(lock.error(), config::ErrAnotherInstance)) {
      auto other = config::DiscoverDaemon(paths_);
      return core::Fail(
          std::make_shared<AlreadyRunningError>(other ? *other : config::DaemonInfo{}));
    }
    return core::Fail(core::Wrap(lock.error(), "take the single-instance lock"));
  }
  release_lock_ = std::move(*lock);
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  log_.Info("daemon starting",
            {core::Attr("version", version_), core::Attr("pid", static_cast<int64_t>(::getpid())),
             core::Attr("data", paths_.data), core::Attr("config", paths_.config)});
  return {};
}

core::Result<void> Daemon::LoadSettings(DaemonOptions& options) {
  auto settings = config::Manager::Load(paths_, {config::WithLogger(log_)});
  if (!settings) return core::Fail(core::Wrap(settings.error(), "load the settings"));
  settings_ = std::move(*settings);
  if (options.port != 0 && options.port != settings_->Current()->api.port) {
    auto saved = settings_->Update([&](core::Settings& s) -> core::Result<void> {
      s.api.port = options.port;
      return {};
    });
    if (!saved) return core::Fail(core::Wrap(saved.error(), "set api.port"));
  }
  if (options.level) FollowLogLevel(options.level, options.level_fixed);
  return {};
}

core::Result<void> Daemon::OpenStores(const core::Context& ctx) {
  // (S) vault.
  {
    security::VaultOptions vault_options = security::VaultOptionsFor(paths_.data);
    vault_options.logger = log_;
    auto vault = security::Vault::New("Dovrik", paths_.data, std::move(vault_options));
    if (auto step = CheckStep(ctx, "open the secret vault", ErrorOf(vault)); !step) return step;
    vault_ = std::shared_ptr<security::Vault>(std::move(*vault));
    log_.Info("secret vault ready", {core::Attr("backend", vault_->Backend())});
  }
  // The cipher never fails the start-up: without it the store keeps no task secrets.
  std::shared_ptr<security::Cipher> cipher;
  if (auto c = security::NewCipherFromVault(*vault_); c) {
    cipher = std::shared_ptr<security::Cipher>(std::move(*c));
  } else if (core::Is(c.error(), security::ErrKeychainUnavailable)) {
    log_.Warn(
        "the OS keychain is not available: task cookies and authorization headers will not be "
        "saved",
        {core::Attr("error", c.error())});
  } else {
    log_.Error(
        "the secret encryption key cannot be used: task cookies and authorization headers will "
        "not be saved",
        {core::Attr("error", c.error())});
  }

  // (S) database.
  {
    // The file's scan for damage goes on while the engine loads the tasks: nothing is written
    // before it ends, and the API answers nobody before it passed (Serve).
    auto st = store::Store::Open(ctx, paths_.DatabaseFile(),
                                 {.cipher = cipher, .logger = log_, .check_in_background = true});
    if (auto step = CheckStep(ctx, "open the database", ErrorOf(st)); !step) return step;
    store_ = std::move(*st);
  }
  // (S) credentials.
  auto creds = security::CredentialStore::New(paths_.config, vault_, {.logger = log_});
  if (auto step = CheckStep(ctx, "open the credential store", ErrorOf(creds)); !step) {
    return step;
  }
  creds_ = std::shared_ptr<security::CredentialStore>(std::move(*creds));
  return {};
}

std::shared_ptr<feature::ToolSwitch> Daemon::StartSharedServices() {
  // Not derived from the signal context: the services keep running after a signal until the
  // shutdown routine ends them.
  std::tie(run_ctx_, run_cancel_) = core::WithCancel(core::Context::Background());

  config::Manager* mgr = settings_.get();
  // The stored settings never change once stored, so every reader shares them instead of a
  // copy: they are read several times for each download.
  auto snapshot = [mgr] { return mgr->Current(); };
  net_ = netx::NewFactory(
      {.settings = snapshot, .credentials = creds_, .logger = log_, .version = version_});
  monitor_ = std::make_unique<netx::Monitor>(
      netx::MonitorOptions{.settings = snapshot, .factory = net_, .logger = log_});
  monitor_->Start(run_ctx_);
  limits_ = bandwidth::NewManager({.settings = snapshot, .logger = log_});
  limits_->Start(run_ctx_);
  SweepIdleConnections(kIdleSweepPeriod);

  env_.http = net_;
  env_.credentials = creds_;
  env_.settings = snapshot;
  auto tools = std::make_shared<feature::ToolSwitch>(
      std::make_shared<platform::ToolLocator>(std::vector<std::string>{paths_.ToolsDir()}));
  env_.tools = tools;
  env_.logger = log_;
  env_.data_dir = paths_.data;
  env_.version = version_;

  return tools;
}

core::Result<void> Daemon::BuildEngine(const core::Context& ctx, DaemonOptions& options,
                                       std::shared_ptr<feature::ToolSwitch> tools) {
  config::Manager* mgr = settings_.get();
  auto http = httpdl::New({.hosts = httpdl::NewHostStats()});
  // (S) engine.
  {
    auto eng = engine::Engine::New({.store = store_.get(),
                                    .settings = mgr,
                                    .env = env_,
                                    .bandwidth = limits_,
                                    .monitor = monitor_.get(),
                                    .logger = log_,
                                    .version = version_,
                                    .paths = paths_,
                                    .http = http,
                                    .commit = options.commit});
    if (auto step = CheckStep(ctx, "create the engine", ErrorOf(eng)); !step) return step;
    engine_ = std::move(*eng);
  }
  engine_->Hooks().SetCapability("keyring", vault_->Backend() == "keychain");
  registrar_ = std::make_unique<EngineRegistrar>(&engine_->Hooks());

  deps_.ctx = run_ctx_;
  deps_.paths = paths_;
  deps_.settings = mgr;
  deps_.store = store_.get();
  deps_.env = &env_;
  deps_.tools = tools;
  deps_.manager = engine_.get();
  deps_.holds = &engine_->Holds();
  deps_.capabilities = &engine_->Hooks();
  deps_.outputs = &engine_->Contents();
  deps_.vault = vault_;
  deps_.creds = creds_;
  deps_.net = net_;
  deps_.monitor = monitor_.get();
  deps_.limits = limits_;
  deps_.logger = log_;
  deps_.version = version_;
  deps_.http = http;
  deps_.request_stop = [this] { RequestStop(); };

  // (S) features.
  {
    auto active = feature::SetupFeatures(run_ctx_, deps_, registrar_.get(), options.features, log_);
    if (auto step = CheckStep(ctx, "set up the features", ErrorOf(active)); !step) return step;
    features_ = std::move(*active);
  }
  return {};
}

core::Result<void> Daemon::Serve(const core::Context& ctx, const std::string& token,
                                 DaemonOptions& options) {
  // (S) engine start. A damaged database is told as such, whatever the engine met reading it.
  {
    auto started = engine_->Start(run_ctx_);
    auto checked = store_->Checked(ctx);
    if (auto step = CheckStep(ctx, "open the database", ErrorOf(checked)); !step) return step;
    if (auto step = CheckStep(ctx, "start the engine", ErrorOf(started)); !step) return step;
  }
  // (S) API server.
  {
    auto srv = NewAPI(token, options.ui);
    if (auto step = CheckStep(ctx, "create the API server", ErrorOf(srv)); !step) return step;
    srv_ = std::move(*srv);
  }
  {
    auto started = srv_->Start(run_ctx_);
    if (auto step = CheckStep(ctx, "start the API server", ErrorOf(started)); !step) return step;
  }
  // daemon.json.
  info_ = config::DaemonInfo{.pid = static_cast<int64_t>(::getpid()),
                             .port = srv_->Port(),
                             .remote_port = srv_->RemotePort(),
                             .version = version_,
                             .started_at = core::SystemClock().Now()};
  // Once written, clients reach the daemon: a signal from here on is an ordinary shutdown, not an
  // interrupted start (a client that stopped it at once saw it fail with "interrupted").
  if (auto written = Advertise(info_); !written) {
    return core::Fail(core::Wrap(written.error(), "write daemon.json"));
  }
  api::Server* srv = srv_.get();
  WatchRemotePort([srv] { return srv->RemotePort(); }, kRemotePortPeriod);
  log_.Info("daemon ready", {core::Attr("url", fmt::format("http://127.0.0.1:{}", info_.port)),
                             core::Attr("features", static_cast<int64_t>(features_.size())),
                             core::Attr::Any("downloaders", engine_->Hooks().Downloaders())});
  return {};
}

core::Result<std::unique_ptr<api::Server>> Daemon::NewAPI(const std::string& token,
                                                          std::shared_ptr<const api::FileTree> ui) {
  api::Options base;
  base.manager = engine_.get();
  base.secrets = &engine_->Contents();
  base.settings = settings_.get();
  base.paths = paths_;
  base.token = token;
  base.credentials = creds_;
  base.store = store_.get();
  base.net = net_;
  base.monitor = monitor_.get();
  base.ui = std::move(ui);
  base.logger = log_.With({core::Attr("component", "api")});
  base.version = version_;
  base.on_shutdown = [this] { RequestStop(); };
  engine::Engine* eng = engine_.get();
  base.purge_history = [eng](const core::Context& ctx, core::Time cutoff) {
    return eng->PurgeHistory(ctx, cutoff);
  };
  base.open_path = deps_.open_path;
  base.reveal_path = deps_.reveal_path;
  auto extensions = std::make_shared<ExtensionOrigins>();
  base.extension_allowed = [extensions](std::string_view origin) {
    return extensions->Allowed(origin);
  };

  struct Mounted {
    const feature::ActiveFeature* feature;
    apiutil::Module* module;
  };
  std::vector<Mounted> mods;
  for (const feature::ActiveFeature& f : features_) {
    if (f.handle.module) mods.push_back({&f, f.handle.module.get()});
  }
  auto build = [&](const std::vector<Mounted>& with) {
    api::Options o = base;
    for (const Mounted& m : with) o.modules.push_back(m.module);
    return api::Server::New(std::move(o));
  };
  auto all = build(mods);
  if (all || mods.empty()) return all;
  // Find the modules at fault one by one; an optional one is left out.
  std::vector<Mounted> accepted;
  for (const Mounted& m : mods) {
    std::vector<Mounted> trial = accepted;
    trial.push_back(m);
    auto srv = build(trial);
    if (!srv) {
      if (m.feature->required) {
        return core::Fail(core::Wrapf(srv.error(), "feature {}: routes", m.feature->name));
      }
      log_.Error("feature routes disabled",
                 {core::Attr("feature", m.feature->name), core::Attr("error", srv.error())});
      continue;
    }
    (void)(*srv)->Close();
    accepted.push_back(m);
  }
  return build(accepted);
}

core::Result<void> Daemon::Advertise(const config::DaemonInfo& info) {
  std::lock_guard lock(adv_mu_);
  if (withdrawn_) return {};
  return config::WriteDaemonInfo(paths_, info);
}

core::Result<void> Daemon::Withdraw() {
  std::lock_guard lock(adv_mu_);
  withdrawn_ = true;
  return config::RemoveDaemonInfo(paths_);
}

void Daemon::FollowLogLevel(std::shared_ptr<LevelVar> level, bool fixed) {
  if (fixed) return;
  auto apply = [level](const core::Settings& s) {
    if (auto parsed = ParseLogLevel(s.privacy.log_level)) level->store(*parsed);
  };
  unsub_level_ = settings_->Watch(config::Hook::kLogLevel, [apply](const auto& s) { apply(*s); });
  apply(*settings_->Current());
}

void Daemon::WatchRemotePort(std::function<int()> remote_port, core::Duration period) {
  auto [ctx, cancel] = core::WithCancel(run_ctx_);
  watch_stop_ = cancel;
  watchers_.emplace_back(
      [this, ctx = ctx, remote_port = std::move(remote_port), period, copy = info_]() mutable {
        while (!ctx.WaitFor(period)) {
          int64_t now = remote_port();
          if (now == copy.remote_port) continue;
          copy.remote_port = now;
          if (auto written = Advertise(copy); !written) {
            log_.Warn("cannot update daemon.json", {core::Attr("error", written.error())});
          }
        }
      });
}

void Daemon::SweepIdleConnections(core::Duration period) {
  watchers_.emplace_back([ctx = run_ctx_, net = net_, period] {
    while (!ctx.WaitFor(period)) net->CloseIdleConnections();
  });
}

core::Result<void> Daemon::Close(const core::Context& ctx, bool announce) {
  std::call_once(close_once_, [&] {
    auto done = DoClose(ctx, announce);
    if (!done) close_err_ = done.error();
  });
  if (close_err_) return core::Fail(close_err_);
  return {};
}

core::Result<void> Daemon::DoClose(const core::Context& ctx, bool announce) {
  std::vector<core::Error> errs;
  auto step = [&](std::string_view words, const core::Error& err) {
    if (!err) return;
    log_.Warn(fmt::format("shutdown: {}", words), {core::Attr("error", err)});
    errs.push_back(core::Wrap(err, words));
  };
  auto err_of = [](const core::Result<void>& r) { return r ? core::Error() : r.error(); };

  if (announce) log_.Info("daemon stopping");
  if (watch_stop_) watch_stop_();
  if (release_lock_ && info_.pid != 0) step("remove daemon.json", err_of(Withdraw()));
  if (srv_) {
    auto [api_ctx, cancel] = core::WithTimeout(ctx, kAPIGrace);
    auto stopped = srv_->Shutdown(api_ctx);
    cancel();
    if (!stopped) {
      // Every failure of the stop is a wait its bound cut short.
      api_overran_ = true;
      if (!ctx.IsDone() && core::Is(api_ctx.Err(), core::ErrDeadlineExceeded)) {
        log_.Warn("shutdown: API requests still running were interrupted",
                  {core::Attr("after", kAPIGrace), core::Attr("error", stopped.error())});
      } else {
        step("stop the API server", stopped.error());
      }
    }
  }
  if (engine_) step("stop the engine", err_of(engine_->Close()));
  step("close the features", err_of(feature::CloseFeatures(features_, log_)));
  if (run_cancel_) run_cancel_();
  if (limits_) step("stop the bandwidth manager", err_of(limits_->Close()));
  if (monitor_) monitor_->Close();
  if (net_) net_->Invalidate();
  if (unsub_level_) unsub_level_();
  for (auto& w : watchers_) {
    if (w.joinable()) w.join();
  }
  if (store_) step("close the database", err_of(store_->Close()));
  if (release_lock_) {
    release_lock_();
    release_lock_ = nullptr;
  }
  core::Error joined = errs.empty() ? core::Error() : core::Join(errs);
  if (announce) {
    if (joined) {
      log_.Warn("daemon stopped with errors", {core::Attr("error", joined)});
    } else {
      log_.Info("daemon stopped");
    }
  }
  if (joined) return core::Fail(joined);
  return {};
}

}  // namespace dovrik::daemon
