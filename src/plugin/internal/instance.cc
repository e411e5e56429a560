/*
 * Runs the child process of one plugin and turns its failures into task errors. Ensure loops over
 * the state under mu_ until it can hand out a current process; when there is none it calls Start,
 * which launches one and performs the handshake. The process reports back through OnExit and
 * HandleNotification, and OnExit feeds RecordCrashLocked, whose delay or failure text the next
 * Ensure obeys. Reset, Reconcile, StopProcess and Retire change the same fields from outside, so
 * Ensure reads the state again after each step it takes with mu_ released.
 */
#include "plugin/internal/instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/enum_names.h"
#include "core/id.h"
#include "core/text.h"
#include "plugin/internal/command_line.h"
#include "plugin/internal/host.h"
#include "security/redact.h"

namespace dovrik::plugin {
namespace {

constexpr size_t kMaxResolveHosts = 256;
constexpr size_t kCrashReasonBytes = 300;
constexpr size_t kPluginMessageBytes = 500;
// One hour in milliseconds, the longest retry delay RpcTaskError takes over from a plugin's
// answer.
constexpr int64_t kMaxRetryAfterMs = 3'600'000;

struct InitResult {
  std::string name;
  std::string version;
  Capabilities capabilities;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("version", version);
    v("capabilities", capabilities);
  }
};

struct ErrorData {
  std::string kind;
  // Optional, so that a missing member differs from an explicit false: only a given value
  // overrides the default of the kind.
  std::optional<bool> retryable;
  int64_t retry_after_ms = 0;
  int http_status = 0;
  template <class V>
  void Fields(V& v) {
    v("kind", kind);
    v("retryable", retryable);
    v("retryAfterMs", retry_after_ms);
    v("httpStatus", http_status);
  }
};

struct LogNote {
  std::string level;
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("level", level);
    v("message", message);
  }
};

struct NotifyNote {
  std::string title;
  std::string body;
  std::string level;
  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("body", body);
    v("level", level);
  }
};

const RE2& HostPattern() {
  // Compiled once, on first use. It takes a lone "*" or a host name with an optional leading "*.":
  // "*.example.com" and "a_b.example" match, while "a.*.com", "-a.com" and "a..com" do not. Upper
  // case does not match, so callers lower the name first.
  static const RE2 re(
      R"(\*|(\*\.)?[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?(\.[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?)*)");
  return re;
}

// The plugin's id is put in front here, so callers pass text without it. Retryability is set on
// the error object before it is wrapped.
core::Error PluginError(std::string_view id, std::string_view op, std::string text, bool retryable,
                        const core::Error& cause) {
  auto err = core::NewError(core::ErrorKind::kPlugin, std::string(op),
                            fmt::format("plugin {}: {}", id, text), cause);
  err->retryable = retryable;
  return core::Error(err);
}

std::string PathOf(const std::vector<std::string>& environ) {
  for (const std::string& e : environ) {
    // The first entry wins: "PATH=/usr/bin" gives "/usr/bin", as the prefix is five bytes long.
    // With no such entry the result is empty.
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return {};
}

}  // namespace

Capabilities SanitizeCaps(const Capabilities& announced, const Manifest& manifest) {
  Capabilities out;
  for (const std::string& raw : announced.schemes) {
    std::string scheme = core::AsciiLower(core::TrimSpace(raw));
    // The lookup uses the trimmed, lower-cased name, so an announced " Foo " needs "protocol:foo"
    // in the manifest. The form of the scheme needs no check of its own here, because Validate has
    // checked the permission it must equal.
    if (!manifest.HasPermission("protocol:" + scheme)) continue;
    if (std::find(out.schemes.begin(), out.schemes.end(), scheme) != out.schemes.end()) continue;
    out.schemes.push_back(std::move(scheme));
  }
  out.resolve = announced.resolve && manifest.HasPermission("resolve");
  // Without the resolve capability the host list stays empty, whatever the plugin announced.
  if (out.resolve) {
    for (const std::string& raw : announced.resolve_hosts) {
      // The limit counts accepted patterns, so invalid and repeated ones use up no place.
      if (out.resolve_hosts.size() >= kMaxResolveHosts) break;
      std::string_view trimmed = core::TrimSpace(raw);
      // One trailing dot is dropped, so "Example.com." and "example.com" become the same entry. A
      // second dot stays and makes the pattern fail.
      if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
      std::string host = core::AsciiLower(trimmed);
      if (!RE2::FullMatch(host, HostPattern())) continue;
      if (std::find(out.resolve_hosts.begin(), out.resolve_hosts.end(), host) !=
          out.resolve_hosts.end()) {
        continue;
      }
      out.resolve_hosts.push_back(std::move(host));
    }
  }
  out.postprocess = announced.postprocess && manifest.HasPermission("postprocess");
  return out;
}

core::Error CallError(std::string_view id, std::string_view op, const core::Error& failure,
                      core::Duration limit) {
  // An answer from the plugin itself can name its own kind and retryability; every other failure
  // is judged below by its type.
  if (auto rpc = core::As<RpcError>(failure)) return RpcTaskError(id, op, *rpc);
  // The next Ensure can replace an exited process, so the call may be repeated. A bad response and
  // an oversized request are marked final.
  if (core::As<ExitedError>(failure)) return PluginError(id, op, failure.Message(), true, failure);
  if (core::As<BadResponseError>(failure)) {
    return PluginError(id, op, failure.Message(), false, failure);
  }
  if (core::Is(failure, ErrRequestTooLarge)) {
    return PluginError(id, op, failure.Message(), false, failure);
  }
  if (core::Is(failure, core::ErrDeadlineExceeded)) {
    // The limit serves only this message; the deadline itself was set by whoever made the call.
    return PluginError(id, op,
                       fmt::format("{} timed out after {}", op, core::FormatDuration(limit)), true,
                       failure);
  }
  if (core::Is(failure, core::ErrCanceled)) {
    auto err = core::NewError(core::ErrorKind::kCanceled, std::string(op), "canceled", failure);
    err->retryable = false;
    return core::Error(err);
  }
  // Any failure not recognized above counts as retryable.
  return PluginError(id, op, failure.Message(), true, failure);
}

core::Error RpcTaskError(std::string_view id, std::string_view op, const RpcError& rpc) {
  // The order matters: cutting before redaction could split a secret so that the redactor no
  // longer recognizes the rest.
  std::string text =
      ClipText(security::RedactString(SanitizeText(rpc.message)), kPluginMessageBytes);
  auto err = core::NewError(core::ErrorKind::kPlugin, std::string(op),
                            fmt::format("plugin {}: {}", id, text));
  err->retryable = false;
  // The data is optional, and data that does not decode is ignored: the error then stays of kind
  // plugin and not retryable.
  if (!rpc.data.Empty()) {
    if (auto data = Decode<ErrorData>(*rpc.data.node)) {
      auto kind = core::ParseEnum<core::ErrorKind>(data->kind);
      // A plugin cannot claim the kinds none, internal or tool-missing. With one of these, or an
      // unknown name, the kind stays plugin, yet the other members below are still used.
      if (kind && *kind != core::ErrorKind::kNone && *kind != core::ErrorKind::kInternal &&
          *kind != core::ErrorKind::kToolMissing) {
        err->kind = *kind;
        err->retryable = core::DefaultRetryable(*kind);
      }
      // Comes after the default of the kind, so that an explicit answer wins over it.
      if (data->retryable) err->retryable = *data->retryable;
      if (data->retry_after_ms > 0) {
        // A delay of 7,200,000 ms becomes 3,600,000; zero and negative delays are ignored.
        err->retry_after_ms = std::min(data->retry_after_ms, kMaxRetryAfterMs);
      }
      if (data->http_status >= 100 && data->http_status <= 999) err->code = data->http_status;
    }
  }
  return core::Error(err);
}

// The host is not owned and must outlive the instance's use of it, which includes the callbacks
// from its processes.
Instance::Instance(Host* host, std::string id, std::string dir)
    : host_(host),
      id_(std::move(id)),
      dir_(std::move(dir)),
      logs_(std::make_shared<RingLog>(&host->Clock())) {}

void Instance::SetLoaded(std::optional<Manifest> manifest, std::string entry,
                         std::string load_err) {
  manifest_ = std::move(manifest);
  entry_ = std::move(entry);
  load_err_ = std::move(load_err);
}

core::Error Instance::StartError(std::string text, const core::Error& cause) const {
  return PluginError(id_, "start", std::move(text), false, cause);
}

// The lasting states come first: a closed host hides a load error, and a load error hides the
// rest. A disabled plugin is reported as disabled even if it had also failed before.
core::Result<void> Instance::Unusable(bool enabled) const {
  if (retired_) return core::Fail(StartError("plugin host is closed", core::ErrClosed));
  if (!load_err_.empty()) return core::Fail(StartError(load_err_));
  if (enabled && failed_.empty()) return {};
  if (enabled) return core::Fail(StartError(failed_));
  return core::Fail(StartError("plugin is disabled"));
}

core::Result<Running> Instance::Ensure(const core::Context& ctx) {
  const Config& cfg = host_->Tunables();
  // Every turn asks the policy and reads the fields afresh, because both may have changed while
  // mu_ was released.
  for (;;) {
    Effective eff = host_->Policy().EffectiveOf(*this);
    std::unique_lock lock(mu_);
    if (auto r = Unusable(eff.enabled); !r) {
      std::shared_ptr<Process> stop;
      // Only a disabled plugin loses its process here. Moving the pointer out under the lock
      // leaves a single caller to stop it.
      if (!eff.enabled) stop = std::move(proc_);
      lock.unlock();
      if (stop) stop->Stop(cfg.shutdown_grace);
      return core::Fail(r.error());
    }
    if (proc_ && proc_->Exited()) {
      // This own reference keeps the process alive while the lock is released and lets the check
      // below recognize it.
      std::shared_ptr<Process> ending = proc_;
      lock.unlock();
      if (!ending->WaitDone(ctx)) {
        return core::Fail(CallError(id_, "start", ctx.Err(), cfg.init_timeout));
      }
      // Its exit handling has run; a process still current now would be seen exited for ever.
      lock.lock();
      // Another caller may have put a new process in place during the wait; that one must stay.
      if (proc_ == ending) proc_.reset();
      continue;
    }
    if (!proc_) {
      if (starting_) {
        // The copy keeps the signal alive after the starter drops starting_. A waiter takes no
        // result from it: it goes round again, and after a failed start it may become the starter
        // itself.
        auto signal = starting_;
        lock.unlock();
        if (!AwaitSignal(signal->first, ctx)) {
          return core::Fail(CallError(id_, "start", ctx.Err(), cfg.init_timeout));
        }
        continue;
      }
      core::Time now = host_->Clock().Now();
      if (next_start_ > now) {
        // Rounded up, so that a caller who waits exactly this long does not come back too early:
        // 1500.2 ms left gives 1501.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next_start_ - now).count();
        auto err = core::NewError(core::ErrorKind::kPlugin, "start",
                                  fmt::format("plugin {}: restarting after a crash", id_));
        err->retryable = true;
        err->retry_after_ms = std::max<int64_t>(left, 1);
        return core::Fail(core::Error(err));
      }
      // Derived from the caller's context, so the start ends with the caller or when start_cancel_
      // is called from Retire or through Reconcile's result.
      auto [start_ctx, cancel] = core::WithCancel(ctx);
      // A context used purely as a one-time signal. It hangs on the background context, as a
      // cancelled caller must not wake the waiters before its start is over.
      auto signal = std::make_shared<std::pair<core::Context, core::CancelFunc>>(
          core::WithCancel(core::Context::Background()));
      // Set before the lock is released, which makes this caller the only starter.
      starting_ = signal;
      start_cancel_ = cancel;
      lock.unlock();
      auto started = Start(start_ctx, eff.grants);
      cancel();
      lock.lock();
      starting_.reset();
      start_cancel_ = nullptr;
      // A plugin that exits right after answering may have had its exit handled before it became
      // current: that exit is a crash of this start, and such a process is never made current.
      std::shared_ptr<Process> gone;
      if (started && started->process->Exited()) {
        gone = started->process;
      } else if (started) {
        proc_ = started->process;
        caps_ = started->caps;
        // These are the grants the process was told in the handshake. If the policy changed
        // meanwhile, the comparison at the end of the next turn restarts it.
        grants_ = eff.grants;
        last_err_.clear();
      }
      // A new process is stored in proc_ even when the host retired meanwhile: Retire waits for
      // the signal raised below and then stops what it finds there.
      bool retired = retired_;
      lock.unlock();
      // Raised after the fields are stored and the lock is released, so a woken caller finds
      // starting_ empty and the outcome in place.
      signal->second();
      if (!started) return core::Fail(started.error());
      if (retired) return core::Fail(StartError("plugin host is closed", core::ErrClosed));
      if (gone) {
        gone->WaitDone(core::Context::Background());
        auto exited = std::make_shared<ExitedError>();
        exited->reason = gone->ExitReason();
        return core::Fail(CallError(id_, "start", core::Error(exited), cfg.init_timeout));
      }
      // Goes round instead of returning, so that a plugin disabled during its start is not handed
      // out.
      continue;
    }
    // The lists are compared in order, so the same grants in another order count as a change.
    if (grants_ == eff.grants) return Running{proc_, *caps_};
    std::shared_ptr<Process> old = std::move(proc_);
    lock.unlock();
    logs_->Add("host", "permissions changed: restarting");
    old->Stop(cfg.shutdown_grace);
  }
}

// Keeps the text in failed_, which makes Unusable refuse every further start until Reset. It takes
// mu_ itself, so it must be called without it.
core::Error Instance::PermanentError(std::string text, const core::Error& cause) {
  std::string full = cause ? text + ": " + cause.Message() : text;
  {
    std::lock_guard lock(mu_);
    failed_ = full;
  }
  logs_->Add("host", full);
  host_->Logger().Warn("plugin unusable", {{"plugin", id_}, {"error", full}});
  return PluginError(id_, "start", full, false, cause);
}

core::Result<Running> Instance::Start(const core::Context& ctx,
                                      const std::vector<std::string>& grants) {
  const HostOptions& opts = host_->Options();
  const Config& cfg = opts.config;
  // Waits before the data folder is touched, since the predecessor may still be using it.
  if (after_ && !AwaitSignal(*after_, ctx)) {
    return core::Fail(CallError(id_, "start", ctx.Err(), cfg.init_timeout));
  }
  std::string data_dir = opts.data_dir + "/plugins-data/" + id_;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // An existing folder keeps its old mode and a new one gets the default, so the owner-only mode
  // is set explicitly.
  if (!ec && ::chmod(data_dir.c_str(), 0700) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    return core::Fail(
        PermanentError("cannot create the plugin data directory", core::Error::New(ec.message())));
  }
  std::vector<std::string> environ = opts.environ ? *opts.environ : ProcessEnviron();
  // Needs a manifest. Ensure comes this far only with an empty load_err_.
  const Manifest& m = *manifest_;
  auto interp = ResolveInterpreter(m.interpreter, PathOf(environ));
  if (!interp) return core::Fail(PermanentError(m.interpreter + " not found in PATH"));
  ProcessOptions po;
  po.id = id_;
  po.dir = dir_;
  // With a program the command is the program, its arguments, then the entry. Without one the
  // entry is run directly.
  if (!interp->program.empty()) {
    po.argv.push_back(interp->program);
    po.argv.insert(po.argv.end(), interp->args.begin(), interp->args.end());
  }
  po.argv.push_back(entry_);
  po.env = PluginEnv(id_, data_dir, environ, host_->IDs());
  po.logs = logs_;
  po.logger = host_->Logger();
  // Weak, because the instance holds the process and the process holds these callbacks: strong
  // pointers would keep both alive for ever. A callback that comes after the instance is gone does
  // nothing.
  std::weak_ptr<Instance> self = weak_from_this();
  po.notify = [self](std::string_view method, const RawJson& params) {
    if (auto inst = self.lock()) inst->HandleNotification(method, params);
  };
  po.on_exit = [self](Process& p) {
    if (auto inst = self.lock()) inst->OnExit(p);
  };
  po.threads = &host_->Threads();
  po.output_grace = cfg.output_grace;
  auto started = Process::Start(std::move(po));
  if (!started) return core::Fail(PermanentError("cannot start the plugin", started.error()));
  std::shared_ptr<Process> p = *started;
  {
    std::lock_guard lock(mu_);
    // OnExit removes the process from live_ under the same lock. One that has already exited may
    // have had that call, and inserting it now would leave it there for good.
    if (!p->Exited()) live_.insert(p);
  }
  logs_->Add("host", fmt::format("started (pid {})", p->Pid()));
  host_->Logger().Debug("plugin started", {{"plugin", id_}, {"pid", std::to_string(p->Pid())}});

  // Two grants give ["notify","resolve"] and none gives [].
  std::string granted = "[";
  for (size_t i = 0; i < grants.size(); ++i) granted += (i ? "," : "") + QuoteJson(grants[i]);
  granted += "]";
  std::string params =
      fmt::format(R"({{"appVersion":{},"protocolVersion":1,"grantedPermissions":{},"dataDir":{}}})",
                  QuoteJson(opts.app_version), granted, QuoteJson(data_dir));
  // The handshake ends at init_timeout or with ctx, whichever comes first.
  auto [init_ctx, cancel] = core::WithTimeout(ctx, cfg.init_timeout);
  InitResult result;
  auto failure_result = p->CallInto(init_ctx, "initialize", params, result);
  core::Error failure = failure_result ? core::Error() : failure_result.error();
  cancel();
  if (failure) {
    // A start given up by its caller is not the plugin's fault. The process is marked as stopping
    // before the kill, so that OnExit does not count a crash.
    bool canceled = ctx.IsDone() && core::Is(failure, core::ErrCanceled);
    if (canceled) {
      p->MarkStopping();
      p->Kill();
      p->WaitDone(core::Context::Background());
      return core::Fail(CallError(id_, "initialize", failure, cfg.init_timeout));
    }
    core::Error err = CallError(id_, "initialize", failure, cfg.init_timeout);
    auto task = core::As<core::TaskError>(err);
    p->Fatal("initialize failed: " + (task ? task->message : err.Message()));
    // Waits without a limit, so that this process is finished before Ensure lets another start
    // begin.
    p->WaitDone(core::Context::Background());
    return core::Fail(err);
  }
  if (opts.after_initialize) opts.after_initialize(*p);
  // The capabilities are cut to what the manifest requests, not to the grants.
  return Running{p, SanitizeCaps(result.capabilities, m)};
}

void Instance::OnExit(Process& p) {
  std::string reason = p.ExitReason();
  {
    std::lock_guard lock(mu_);
    // The set is keyed by shared pointers while the callback brings a plain reference, hence the
    // search by address.
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->get() == &p) {
        live_.erase(it);
        break;
      }
    }
    if (proc_.get() == &p) proc_.reset();
    // An exit that was asked for, or that comes after Retire began, is no crash.
    if (p.Stopping() || retired_) return;
    RecordCrashLocked(reason);
  }
}

void Instance::RecordCrashLocked(const std::string& reason) {
  const Config& cfg = host_->Tunables();
  core::Time now = host_->Clock().Now();
  // Only crashes within the window count; one exactly crash_window old is dropped.
  std::erase_if(crashes_, [&](core::Time t) { return now - t >= cfg.crash_window; });
  crashes_.push_back(now);
  int n = static_cast<int>(crashes_.size());
  std::string cut = ClipText(reason, kCrashReasonBytes);
  last_err_ = "crashed: " + cut;
  // The ring log's lock is a leaf; the daemon log takes no lock of ours.
  if (n > cfg.max_restarts) {
    failed_ =
        fmt::format("crashed {} times within {} (last: {}); enable or reload the plugin to retry",
                    n, core::FormatDuration(cfg.crash_window), cut);
    logs_->Add("host", failed_);
    host_->Logger().Warn("plugin disabled after repeated crashes", {{"plugin", id_}});
    return;
  }
  // The delay doubles with each crash: for n = 3 the factor is 1 << 2, so a base of 1 s gives 4 s.
  // The push above makes n at least 1, and the return above keeps it at max_restarts or less.
  core::Duration delay = cfg.backoff_base * (1 << (n - 1));
  next_start_ = now + delay;
  logs_->Add("host",
             fmt::format("crashed ({}), restart allowed in {}", cut, core::FormatDuration(delay)));
  host_->Logger().Warn("plugin crashed",
                       {{"plugin", id_}, {"restartIn", core::FormatDuration(delay)}});
}

// Leaves the load error and a running process alone, so a plugin that failed to load stays
// unusable.
void Instance::Reset() {
  std::lock_guard lock(mu_);
  crashes_.clear();
  next_start_ = {};
  failed_.clear();
  last_err_.clear();
}

void Instance::StopProcess() {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(mu_);
    p = std::move(proc_);
  }
  // Stopped outside the lock, because the exit handling needs mu_.
  if (p) p->Stop(host_->Tunables().shutdown_grace);
}

void Instance::Retire() {
  std::shared_ptr<std::pair<core::Context, core::CancelFunc>> starting;
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Set first: from here on Unusable refuses new starts, so only a start already under way has
    // to be waited for.
    retired_ = true;
    starting = starting_;
    cancel = start_cancel_;
  }
  if (cancel) cancel();
  if (starting) starting->first.Wait();
  StopProcess();
  std::vector<std::shared_ptr<Process>> live;
  {
    std::lock_guard lock(mu_);
    // This also catches processes that others detached and that have not yet exited. A copy is
    // needed, as OnExit erases from live_ during the stops.
    live.assign(live_.begin(), live_.end());
  }
  std::vector<std::thread> stops;
  for (auto& p : live) {
    // One thread for each process, so that the grace periods run side by side instead of adding
    // up.
    stops.emplace_back([p, grace = host_->Tunables().shutdown_grace] { p->Stop(grace); });
  }
  for (auto& t : stops) t.join();
  // Comes last, as the first start of a successor waits for it.
  retired_signal_.second();
}

Instance::View Instance::Snapshot() const {
  std::lock_guard lock(mu_);
  View v;
  v.running = proc_ && !proc_->Exited();
  // The capabilities are those of the last successful start and remain when its process has ended.
  v.caps = caps_;
  v.error = !load_err_.empty() ? load_err_ : (!failed_.empty() ? failed_ : last_err_);
  return v;
}

void Instance::SetSeen(bool enabled, std::vector<std::string> grants) {
  std::lock_guard lock(mu_);
  seen_enabled_ = enabled;
  seen_grants_ = std::move(grants);
}

Instance::Change Instance::Reconcile(bool enabled, const std::vector<std::string>& grants) {
  std::lock_guard lock(mu_);
  Change c;
  // Asks for a fresh try when the plugin becomes enabled or its grants changed since the last
  // look, so an unchanged state does not wipe out the crash count.
  c.reset = enabled && (!seen_enabled_ || grants != seen_grants_);
  seen_enabled_ = enabled;
  seen_grants_ = grants;
  // Compared with the grants the process was started with, not with those last seen.
  if (proc_ && (!enabled || grants != grants_)) c.stop = std::move(proc_);
  if (!enabled) c.cancel_start = start_cancel_;
  return c;
}

bool Instance::AllowNotify() {
  const Config& cfg = host_->Tunables();
  core::Time now = host_->Clock().Now();
  std::lock_guard lock(mu_);
  // A sliding minute: with a limit of 10, an eleventh notification is refused until the oldest is
  // 60 seconds old. Refused ones are not recorded, so they do not prolong the wait.
  std::erase_if(notify_times_, [&](core::Time t) { return now - t >= std::chrono::seconds(60); });
  if (static_cast<int>(notify_times_.size()) >= cfg.notify_per_minute) return false;
  notify_times_.push_back(now);
  return true;
}

void Instance::HandleNotification(std::string_view method, const RawJson& params) {
  if (params.Empty()) return;
  if (method == "log") {
    auto note = Decode<LogNote>(*params.node);
    if (!note) return;
    std::string level = core::AsciiLower(note->level);
    // An unknown level is logged as info.
    core::Level lvl = core::Level::kInfo;
    std::string name = "info";
    if (level == "debug") {
      lvl = core::Level::kDebug;
      name = "debug";
    } else if (level == "warn" || level == "warning") {
      lvl = core::Level::kWarn;
      name = "warn";
    } else if (level == "error") {
      lvl = core::Level::kError;
      name = "error";
    }
    logs_->Add("plugin:" + name, note->message);
    host_->Logger().Log(
        lvl, "plugin log",
        {{"plugin", id_},
         {"message", ClipText(security::RedactString(SanitizeText(note->message)), 500)}});
    return;
  }
  if (method != "notify") return;
  auto note = Decode<NotifyNote>(*params.node);
  if (!note) return;
  // The policy is asked for each notification, so a withdrawn grant counts at once. It comes
  // before the rate check, so that refused notifications use up no quota.
  if (!host_->Policy().Granted(*this, "notify")) {
    logs_->Add("host", "notification dropped: the notify permission is not granted");
    return;
  }
  if (!AllowNotify()) {
    logs_->Add("host", "notification dropped: rate limit");
    return;
  }
  std::string level = core::AsciiLower(note->level);
  if (level != "info" && level != "success" && level != "warning" && level != "error") {
    level = "info";
  }
  const auto& notify = host_->Options().notify;
  if (!notify) return;
  core::Notification n;
  n.id = core::NewID();
  n.level = level;
  n.title = ClipText(SanitizeText(note->title), 200);
  n.body = ClipText(SanitizeText(note->body), 2000);
  notify(n);
}

}  // namespace dovrik::plugin
