/*
 * Checks for, installs and rolls back updates from the command line, through a running daemon or
 * in this process. The subcommands hand an action to WithUpdater, which sets one deadline and
 * picks a Backend for it. The choice has a fixed order: a daemon that can be discovered, else a
 * private updater under the daemon lock, else, when that lock is taken, a wait for its holder to
 * be advertised. Both backends word a rejected feed alike, so the actions ask which one they got
 * only for the final report.
 */
#include "cli/update/update_command.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "cli/update/report.h"
#include "client/client.h"
#include "client/daemon_start.h"
#include "client/errors.h"
#include "config/instance.h"
#include "config/manager.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/version.h"
#include "netx/factory.h"
#include "security/credentials.h"
#include "security/vault.h"
#include "updater/trusted_key.h"
#include "updater/updater.h"
#include "updater/verify.h"

namespace dovrik::update {
namespace {

// Covers the whole command, so the wait for a daemon, the check and the download share these 30
// minutes.
constexpr core::Duration kUpdateDeadline = std::chrono::minutes(30);
constexpr auto kAdvertiseWait = std::chrono::seconds(10);
constexpr auto kAdvertiseTick = std::chrono::milliseconds(200);
// Differs from the 1 of a failed check, so a script can tell a new version from an error. The help
// texts spell the number out and must change with it.
constexpr int kExitAvailable = 10;

constexpr const char* kUpdateHelp =
    "Check for, install or roll back Dovrik updates.\n\nThe commands go through the running "
    "daemon (its local API) when there is\none; otherwise they run in this process, holding the "
    "daemon lock so that no\ndaemon starts meanwhile. They never start the daemon. The update "
    "feed\n(updates.feedUrl) is signed: nothing is installed from a feed or an asset\nthat fails "
    "verification.";
constexpr const char* kCheckHelp =
    "Check the update feed and print the current and latest versions and the\nrelease notes. The "
    "exit status is 0 when Dovrik is up to date (or cannot be\nupdated through the feed, such as a "
    "development build), 10 when a newer\nversion is available, 1 when the check failed (network "
    "error, rejected\nfeed signature).";
constexpr const char* kApplyHelp =
    "Download and install the available update.\n\nStandalone installations (an archive or a "
    "single binary) are updated in\nplace: the asset's size and SHA-256 announced by the signed "
    "feed are\nverified, the new dovrik and dovrik-native-host executables are swapped in\nand the "
    "previous ones kept as <name>.old (\"dovrik update rollback\" restores\nthem); a failed swap "
    "restores the previous files. Restart Dovrik afterwards.\n\nFor the desktop app the installer "
    "is downloaded and verified, and its path\nprinted: run it (the app's Settings > Updates "
    "launches it for you).\nInstallations owned by a package manager are never modified.";
constexpr const char* kRollbackHelp =
    "Restore the executables kept as <name>.old by the last standalone update\n(dovrik, and "
    "dovrik-native-host when it was replaced). Restart Dovrik\nafterwards.";

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// Who does the work: the running daemon, or a private updater under the daemon lock.
class Backend {
 public:
  // Must stay virtual: LocalBackend is destroyed through a Backend pointer, and its destructor is
  // what frees the daemon lock.
  virtual ~Backend() = default;
  virtual core::Result<updater::ApplyResult> Apply(const core::Context& ctx) = 0;
  virtual core::Result<updater::CheckResult> Check(const core::Context& ctx) = 0;
  virtual core::Result<updater::RollbackResult> Rollback(const core::Context& ctx) = 0;
  virtual bool ViaDaemon() const = 0;
};

template <class T>
core::Result<T> Call(client::Client& c, const core::Context& ctx, std::string_view method,
                     std::string_view path) {
  core::Json answer;
  if (auto r = c.Do(ctx, method, path, {}, &answer); !r) return core::Fail(r.error());
  auto decoded = core::FromJson<T>(answer, {});
  if (!decoded) return core::Fail(core::Wrap(decoded.error(), "decode the answer"));
  return decoded;
}

class DaemonBackend final : public Backend {
 public:
  explicit DaemonBackend(std::shared_ptr<client::Client> c) : c_(std::move(c)) {}
  core::Result<updater::ApplyResult> Apply(const core::Context& ctx) override {
    return Call<updater::ApplyResult>(*c_, ctx, "POST", "/api/v1/updates/apply");
  }
  core::Result<updater::CheckResult> Check(const core::Context& ctx) override {
    auto r = Call<updater::CheckResult>(*c_, ctx, "GET", "/api/v1/updates/check");
    if (!r) return core::Fail(cli::MakeOpError("update check", r.error()));
    // The daemon reports a rejected feed inside an answer that decodes normally, so it becomes an
    // error here, with the wording LocalBackend uses. An unverified result with an empty error
    // text is not a rejection and passes through.
    if (!r->signature_valid && !r->error.empty()) {
      return core::Fail(core::Errorf("update check: the update feed was rejected: {}", r->error));
    }
    return r;
  }
  core::Result<updater::RollbackResult> Rollback(const core::Context& ctx) override {
    return Call<updater::RollbackResult>(*c_, ctx, "POST", "/api/v1/updates/rollback");
  }
  bool ViaDaemon() const override { return true; }

 private:
  std::shared_ptr<client::Client> c_;
};

class LocalBackend final : public Backend {
 public:
  LocalBackend(std::unique_ptr<config::Manager> settings, std::shared_ptr<netx::Factory> net,
               std::unique_ptr<updater::Updater> u, config::ReleaseFunc release)
      : settings_(std::move(settings)),
        net_(std::move(net)),
        u_(std::move(u)),
        release_(std::move(release)) {}
  // The lock is released last, once the updater is closed and the network factory invalidated,
  // because a daemon may start as soon as it is free.
  ~LocalBackend() override {
    u_->Close();
    net_->Invalidate();
    release_();
  }
  core::Result<updater::ApplyResult> Apply(const core::Context& ctx) override {
    return u_->Apply(ctx);
  }
  core::Result<updater::CheckResult> Check(const core::Context& ctx) override {
    auto r = u_->Check(ctx);
    if (r) return r;
    if (core::Is(r.error(), updater::ErrFeedSignature)) {
      return core::Fail(core::WithMessage(
          r.error(), "update check: the update feed was rejected: " + r.error().Message()));
    }
    return core::Fail(cli::MakeOpError("update check", r.error()));
  }
  core::Result<updater::RollbackResult> Rollback(const core::Context&) override {
    auto r = u_->Rollback();
    if (!r) return core::Fail(r.error());
    return updater::RollbackResult{.restored = std::move(*r)};
  }
  bool ViaDaemon() const override { return false; }

 private:
  // Declared first and so destroyed last: the updater and the factory's settings callback were
  // given a raw pointer to this manager.
  std::unique_ptr<config::Manager> settings_;
  std::shared_ptr<netx::Factory> net_;
  std::unique_ptr<updater::Updater> u_;
  config::ReleaseFunc release_;
};

// Builds a private updater while holding the daemon lock and returns a backend that owns both. A
// failure to lock is returned unchanged, because WithUpdater looks for ErrAnotherInstance in it.
core::Result<std::unique_ptr<Backend>> OpenLocalUpdater(const config::Paths& paths) {
  if (auto made = paths.EnsureDirs(); !made) return core::Fail(made.error());
  auto release = config::AcquireLock(paths.LockFile());
  if (!release) return core::Fail(release.error());
  // From here on the lock is held with nothing to free it automatically, so an early return has to
  // go through this helper until LocalBackend takes over.
  auto fail = [&](core::Error err) {
    (*release)();
    return core::Fail(std::move(err));
  };
  core::Logger quiet;  // drops every record
  auto settings = config::Manager::Load(paths, {config::WithLogger(quiet)});
  if (!settings) return fail(core::Wrap(settings.error(), "load the settings"));
  config::Manager* m = settings->get();
  std::shared_ptr<security::CredentialStore> creds;
  // The vault is opened only when the proxy names a stored credential. Otherwise creds stays null,
  // and a vault that cannot be opened does not stop the update.
  if (!m->Current()->network.proxy.credential_id.empty()) {
    auto vault = security::Vault::New("Dovrik", paths.data, security::VaultOptionsFor(paths.data));
    if (!vault) {
      return fail(core::Wrap(vault.error(),
                             "open the secret vault (the proxy credential is stored there)"));
    }
    auto store = security::CredentialStore::New(paths.config, std::move(*vault));
    if (!store) return fail(core::Wrap(store.error(), "open the credential store"));
    creds = std::move(*store);
  }
  auto net = netx::NewFactory(
      {.settings = [m] { return std::make_shared<const core::Settings>(m->Get()); },
       .credentials = creds,
       .logger = quiet,
       .version = std::string(core::Version())});
  auto u =
      updater::Updater::New(updater::TrustedPublicKey(), {.settings = m,
                                                          .http = net,
                                                          .paths = paths,
                                                          .version = std::string(core::Version()),
                                                          .logger = quiet});
  // No LocalBackend exists yet to clean up, so the factory and then the lock are released by hand.
  if (!u) {
    net->Invalidate();
    return fail(u.error());
  }
  return std::unique_ptr<Backend>(
      new LocalBackend(std::move(*settings), net, std::move(*u), std::move(*release)));
}

// Looks for the daemon every 200 ms until it is found, another error turns up, the context ends or
// kAdvertiseWait runs out. A starting daemon may hold the lock before it can be discovered, so one
// failed lookup settles nothing.
core::Result<std::shared_ptr<client::Client>> WaitAdvertised(
    const core::Context& ctx, const std::vector<client::Option>& options,
    const config::Paths& paths) {
  const auto give_up = std::chrono::steady_clock::now() + kAdvertiseWait;
  while (true) {
    auto next = std::chrono::steady_clock::now() + kAdvertiseTick;
    // The next tick would fall past the limit, so the remainder is waited out without another try.
    // With 9.9 s gone the tick would land at 10.1 s, so the wait stops at 10 s and fails.
    if (next > give_up) {
      if (ctx.WaitUntil(give_up)) return core::Fail(ctx.Err());
      return core::Fail(core::Errorf(
          "a Dovrik daemon holds the lock ({}) but does not answer: stop it, then run the command "
          "again",
          paths.LockFile()));
    }
    if (ctx.WaitUntil(next)) return core::Fail(ctx.Err());
    auto c = client::Discover(paths, options);
    if (c) return c;
    // Only the not running error is worth another try; others end the wait.
    if (!core::Is(c.error(), client::ErrDaemonNotRunning)) return core::Fail(c.error());
  }
}

using UpdateAction = std::function<core::Result<void>(const core::Context&, Backend&)>;

// Runs the action on the backend that can be had now and returns its result. Only the not running
// error leads on to the local updater: with another discovery error a daemon may well be there, so
// the command stops.
core::Result<void> WithUpdater(const cli::Invocation& inv, const UpdateAction& action) {
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, kUpdateDeadline);
  struct CancelOnReturn {
    core::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};
  auto paths = cli::ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  const std::vector<client::Option> options{client::WithClientName("cli")};
  auto c = client::Discover(*paths, options);
  if (!c) {
    if (!core::Is(c.error(), client::ErrDaemonNotRunning)) return core::Fail(c.error());
    auto local = OpenLocalUpdater(*paths);
    // The backend outlives the action, so the lock is held throughout and released on the way out.
    if (local) return action(ctx, **local);
    if (!core::Is(local.error(), config::ErrAnotherInstance)) return core::Fail(local.error());
    // The lock is taken although no daemon was found: one may be starting, or another update
    // command may be working locally. The latter is not advertised, so the wait then runs into its
    // limit.
    c = WaitAdvertised(ctx, options, *paths);
    if (!c) return core::Fail(c.error());
  }
  DaemonBackend daemon(*c);
  core::Result<void> done = action(ctx, daemon);
  (*c)->CloseIdleConnections();
  return done;
}

// Prints first and only then turns an available update into exit status 10, so the output is
// complete. A printing error takes precedence over that status.
core::Result<void> ReportCheck(const cli::Invocation& inv, const updater::CheckResult& r) {
  core::Result<void> printed =
      inv.json() ? cli::PrintJSON(inv.out, core::ToJson(r)) : DescribeCheck(inv.out, r, Env);
  if (!printed) return printed;
  if (r.available) return core::Fail(cli::SilentExitError(kExitAvailable));
  return {};
}

}  // namespace

void RegisterUpdateCommand(cli::Command& root) {
  cli::Command& group = root.AddCommand({
      .name = "update",
      .short_help = "Check for, install or roll back Dovrik updates (signed update feed)",
      .long_help = kUpdateHelp,
  });
  group.AddCommand({
      .name = "check",
      .short_help = "Check for an update (exit status 10 when one is available)",
      .long_help = kCheckHelp,
      .args = cli::ExactArgs(0),
      .action = [](cli::Invocation& inv) -> core::Result<void> {
        return WithUpdater(inv, [&](const core::Context& ctx, Backend& b) -> core::Result<void> {
          auto r = b.Check(ctx);
          if (!r) return core::Fail(r.error());
          return ReportCheck(inv, *r);
        });
      },
  });
  group.AddCommand({
      .name = "apply",
      .short_help = "Download, verify and install the available update",
      .long_help = kApplyHelp,
      .args = cli::ExactArgs(0),
      .action = [](cli::Invocation& inv) -> core::Result<void> {
        return WithUpdater(inv, [&](const core::Context& ctx, Backend& b) -> core::Result<void> {
          // The check leads to one of three outcomes: install when can_apply is set, fail with the
          // summary when a new version cannot be installed here, or succeed without changes when
          // nothing is available.
          auto r = b.Check(ctx);
          if (!r) return core::Fail(r.error());
          if (r->available && r->can_apply) {
            if (!inv.json()) {
              std::fputs(fmt::format("Downloading Dovrik {}\u2026\n", r->latest).c_str(), inv.err);
            }
            auto applied = b.Apply(ctx);
            if (!applied) return core::Fail(cli::MakeOpError("update", applied.error()));
            if (inv.json()) return cli::PrintJSON(inv.out, core::ToJson(*applied));
            return ReportApply(inv.out, *applied, b.ViaDaemon());
          }
          if (r->available) return core::Fail(core::Error::New(CheckSummary(*r)));
          if (inv.json()) {
            // Nothing was installed, yet scripts get the same JSON type as after an update,
            // carrying the current version.
            return cli::PrintJSON(inv.out,
                                  core::ToJson(updater::ApplyResult{.version = r->current}));
          }
          return DescribeCheck(inv.out, *r, Env);
        });
      },
  });
  group.AddCommand({
      .name = "rollback",
      .short_help = "Restore the version replaced by the last update",
      .long_help = kRollbackHelp,
      .args = cli::ExactArgs(0),
      .action = [](cli::Invocation& inv) -> core::Result<void> {
        return WithUpdater(inv, [&](const core::Context& ctx, Backend& b) -> core::Result<void> {
          // No check comes first: the previous executables come from the kept .old files, so the
          // feed is not needed.
          auto r = b.Rollback(ctx);
          if (!r) return core::Fail(cli::MakeOpError("rollback", r.error()));
          if (inv.json()) return cli::PrintJSON(inv.out, core::ToJson(*r));
          return ReportRollback(inv.out, *r, b.ViaDaemon());
        });
      },
  });
}

}  // namespace dovrik::update
