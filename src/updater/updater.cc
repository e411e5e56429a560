/*
 * Checks a signed release feed against the running version, on request or from a background thread
 * that repeats the check at an interval. Check fetches the feed through FetchFeed and Get,
 * verifies it and lets Evaluate fill in the verdict. Start launches one thread that clears stale
 * staging folders and then runs Loop, where Arm and RunScheduledCheck set the timer. mu_ guards
 * the last result, the installed version and the thread's life cycle; wake_mu_ guards what the
 * timer callback shares with Loop; fs_mu_ covers the cleanup in the install folder.
 */
#include "updater/updater.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "config/manager.h"
#include "core/classify.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/executable.h"
#include "platform/sys_error.h"
#include "security/redact.h"
#include "updater/internal/install_kind.h"
#include "updater/public_key.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace dovrik::core {

// Must stand before the codec instantiations below: a specialization declared after its first use
// is ill-formed. Decode leaves out untouched on failure.
template <>
struct JsonTraits<OffsetTime> {
  static Json Encode(const OffsetTime& t) { return Json(FormatRFC3339(t)); }
  static Result<void> Decode(const Json& j, OffsetTime& out, const std::string& path,
                             const DecodeOptions&) {
    if (!j.is_string()) return Fail(json_internal::TypeError(path, "string", j));
    auto t = ParseRFC3339Offset(j.get<std::string>());
    if (!t) return Fail(InvalidError(path, "{}", t.error().Message()));
    out = *t;
    return {};
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::updater::Asset);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::updater::CheckResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::updater::StatusResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::updater::ApplyResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::updater::RollbackResult);

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;

constexpr core::Duration kFeedTimeout = std::chrono::seconds(60);
// Must stay above kFeedTimeout: if this limit ended the context first, Check would skip
// RecordCheck and the failed try would leave no trace in the settings.
constexpr core::Duration kScheduledCheckTimeout = std::chrono::seconds(120);
constexpr size_t kFailedBodyRead = 64 << 10;
constexpr std::string_view kStagingPrefix = ".dovrik-update-";

// Reads and drops at most limit bytes, so the connection of a failed answer goes back soon.
void Drain(core::HTTPBody& body, size_t limit) {
  std::string buf(16 << 10, '\0');
  size_t read = 0;
  while (read < limit) {
    // The read is cut to what is left of limit. An error ends the loop like the end of the body,
    // since the answer has failed anyway.
    auto n = body.Read(std::span<char>(buf.data(), std::min(buf.size(), limit - read)));
    if (!n || *n == 0) break;
    read += *n;
  }
  body.Close();
}

// A crash while a swap had an older backup parked as <name>.previous, before the new <name>.old
// was made, would lose the rollback copy with the staging folder: put it back first.
void RestoreParkedBackups(const std::string& staging, const std::string& dir) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kParked = ".previous";
    if (!name.ends_with(kParked) || name.size() == kParked.size()) continue;
    const fs::path old = fs::path(dir) / (name.substr(0, name.size() - kParked.size()) + ".old");
    // Goes on only when nothing has that name, as the rename would replace an existing .old.
    // symlink_status does not follow links, so even a dangling link counts as present.
    if (fs::symlink_status(old, ec).type() != fs::file_type::not_found) continue;
    (void)SystemRename(entry.path().string(), old.string());
  }
}

core::Error FeedTooLargeError() {
  return core::NewError(core::ErrorKind::kCorrupted, "check",
                        fmt::format("update feed larger than {} bytes", kMaxDocumentBytes));
}

}  // namespace

// Also the default for Options.rename. On POSIX it replaces an existing target in one step, and
// both paths must be on the same file system.
core::Result<void> SystemRename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return core::Fail(platform::Errno("rename", from));
  return {};
}

core::Result<std::unique_ptr<Updater>> Updater::New(std::string_view public_key, Options options) {
  if (options.settings == nullptr)
    return core::Fail(core::Error::New("updater: Options.Settings is required"));
  if (!options.http) return core::Fail(core::Error::New("updater: Options.HTTP is required"));
  auto pub = ParsePublicKey(public_key);
  if (!pub) {
    return core::Fail(core::WithMessage(pub.error(), "updater: trusted " + pub.error().Message()));
  }
  std::unique_ptr<Updater> u(new Updater());
  u->settings_ = options.settings;
  u->http_ = std::move(options.http);
  u->paths_ = std::move(options.paths);
  u->version_ = std::move(options.version);
  u->log_ = options.logger.value_or(core::DefaultLogger()).With({{"component", "updater"}});
  u->executable_ = options.executable
                       ? std::move(options.executable)
                       : std::function<core::Result<std::string>()>(platform::ExecutablePath);
  u->clock_ = options.clock != nullptr ? options.clock : &core::SystemClock();
  u->on_available_ = std::move(options.on_available);
  u->pub_ = std::move(*pub);
  // The placeholder goes through ParsePublicKey above like other keys, so this flag is what turns
  // checks off. The text is trimmed first, as white space around a key is allowed.
  u->takes_updates_ = core::TrimSpace(public_key) != kPlaceholderPublicKey;
  u->goos_ = std::string(core::BuildOS());
  u->goarch_ = std::string(core::BuildArch());
  u->interval_ = options.interval;
  u->first_delay_ = options.first_delay;
  u->stall_timeout_ = options.stall_timeout;
  u->rename_ = options.rename ? std::move(options.rename) : RenameFunc(SystemRename);
  std::tie(u->closing_, u->stop_closing_) = core::WithCancel(core::Context::Background());
  return u;
}

Updater::~Updater() { Close(); }

core::Result<std::string> Updater::CurrentExecutable() const {
  auto exe = executable_();
  if (!exe) return exe;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(*exe), ec);
  if (ec) return core::Fail(platform::Errno("make the executable path absolute", *exe, ec.value()));
  // Resolves links, so the install folder is that of the real file: for a link /usr/bin/dovrik to
  // /opt/dovrik/dovrik it is /opt/dovrik. If that fails, the absolute path serves.
  fs::path resolved = fs::canonical(p, ec);
  if (ec) resolved = p;
  return resolved.lexically_normal().string();
}

std::string Updater::InstallKind() const {
  auto exe = CurrentExecutable();
  if (!exe) {
    log_.Warn("cannot locate the running executable", {{"err", exe.error()}});
    return std::string(kStandalone);
  }
  return DetectInstallKind(*exe, goos_);
}

std::string Updater::DownloadDir() const {
  const std::string& base = paths_.cache.empty() ? paths_.data : paths_.cache;
  // A relative base gives no folder rather than one that depends on the working directory. data
  // stands in for an empty cache path, not for a relative one.
  if (base.empty() || base.front() != '/') return "";
  return (fs::path(base) / "updates").string();
}

std::optional<CheckResult> Updater::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// On success the body is still open, and the caller must read and close it.
core::Result<core::HTTPResponse> Updater::Get(const core::Context& ctx, const std::string& url,
                                              std::string_view op, core::Duration timeout) const {
  auto parsed = core::ParseURL(url);
  if (!parsed) {
    return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, std::string(op), "invalid URL",
                                     parsed.error()));
  }
  const std::string host = parsed->Hostname();
  auto client = http_->Client({.timeout = timeout});
  if (!client) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "connect",
                                     "cannot build the HTTP client", client.error()));
  }
  // An https feed must not be able to hand its assets over to a plain-text hop.
  core::HTTPClient c = (*client)->WithPolicy(
      [inner = (*client)->policy()](core::HTTPRequest& next,
                                    std::span<const core::HTTPRequest> via) -> core::Result<void> {
        // Runs for redirect targets; Check has tested the feed's own address beforehand. A target
        // that passes here must still pass the client's own policy, or the default one.
        if (!core::EqualFoldAscii(next.url.scheme, "https")) {
          return core::Fail(core::Error::New("redirect to a non-https URL refused"));
        }
        return inner ? inner(next, via) : core::DefaultRedirectPolicy(next, via);
      });
  core::HTTPRequest req;
  req.url = std::move(*parsed);
  // The feed is the settings' (the local user's choice) and what it lists is signed by it, even
  // when another device asked for the check. The hop ends with ctx, after the body is read.
  req.ctx = core::WithLocalHop(ctx).first;
  req.header.Set("User-Agent", "Dovrik/" + version_);
  auto resp = c.Do(std::move(req));
  if (!resp) return core::Fail(core::ClassifyNetError(resp.error(), op, host));
  if (resp->status != 200) {
    Drain(*resp->body, kFailedBodyRead);
    const core::HTTPStatusClass cls = core::HTTPStatusKind(resp->status);
    auto err = core::NewError(cls.kind, std::string(op),
                              fmt::format("unexpected HTTP status {}", resp->status));
    err->retryable = cls.retryable;
    err->code = resp->status;
    err->host = host;
    return core::Fail(err);
  }
  return resp;
}

core::Result<std::string> Updater::FetchFeed(const core::Context& ctx,
                                             const std::string& url) const {
  auto resp = Get(ctx, url, "check", kFeedTimeout);
  if (!resp) return core::Fail(resp.error());
  if (resp->content_length > static_cast<int64_t>(kMaxDocumentBytes)) {
    resp->body->Close();
    return core::Fail(FeedTooLargeError());
  }
  std::string doc;
  std::string buf(32 << 10, '\0');
  while (doc.size() <= kMaxDocumentBytes) {
    // Reads up to one byte past the limit, which tells a feed of exactly kMaxDocumentBytes
    // (accepted) from a longer one. With the limit reached, want is 1, and one more byte ends the
    // loop.
    const size_t want = std::min(buf.size(), kMaxDocumentBytes + 1 - doc.size());
    auto n = resp->body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      resp->body->Close();
      return core::Fail(core::ClassifyNetError(n.error(), "check", resp->request.url.Hostname()));
    }
    if (*n == 0) break;
    doc.append(buf.data(), *n);
  }
  resp->body->Close();
  if (doc.size() > kMaxDocumentBytes) return core::Fail(FeedTooLargeError());
  return doc;
}

// A failure is logged and the check goes on. The update also comes back to Loop as a settings
// change, which arms the timer from the new time.
void Updater::RecordCheck(core::Time checked_at) {
  auto r = settings_->Update([&](core::Settings& s) -> core::Result<void> {
    s.updates.last_check = checked_at;
    return {};
  });
  if (!r) log_.Warn("cannot record the update check time", {{"err", r.error()}});
}

// Works through the reasons in order and stops at the first that applies. The feed's data is
// copied first, so a release can be shown even when it is not offered. available means a newer
// release, can_apply that an asset fits as well; a package install gets the first without the
// second.
void Updater::Evaluate(const Feed& feed, const core::Settings& settings,
                       CheckResult& result) const {
  result.signature_valid = true;
  result.latest = feed.version;
  result.notes = feed.notes;
  if (feed.published_at.utc != core::Time{}) result.published_at = feed.published_at;
  result.channel = feed.channel;
  auto latest = ParseVersion(feed.version);
  // Off the beta channel both the feed's channel and its version must be stable: 1.4.0-rc.1 in a
  // stable feed is ignored as well.
  if (settings.updates.channel != "beta" &&
      (feed.channel != "stable" || !latest || !latest->prerelease.empty())) {
    result.reason = "prerelease_ignored";
    return;
  }
  auto current = ParseVersion(version_);
  if (!current || !latest) {
    result.reason = "development_build";
    return;
  }
  const int order = latest->Compare(*current);
  if (order == 0) {
    result.reason = "up_to_date";
    return;
  }
  if (order < 0) {
    result.reason = "older_than_current";
    return;
  }
  std::string installed;
  {
    std::lock_guard lock(mu_);
    installed = installed_;
  }
  // With 1.2.0 running and 1.3.0 already put in place, a feed offering 1.3.0 asks for a restart
  // and not a second install; 1.4.0 would pass. While installed_ does not parse, the test is
  // skipped.
  if (auto in_place = ParseVersion(installed); in_place && latest->Compare(*in_place) <= 0) {
    result.reason = "restart_required";
    return;
  }
  result.available = true;
  if (result.install_kind == kPackage) {
    result.reason = "package_managed";
    return;
  }
  result.asset = SelectAsset(feed.assets, goos_, goarch_, result.install_kind);
  if (!result.asset) {
    result.reason = "no_asset";
    return;
  }
  result.can_apply = true;
}

// Returns a result for a verified feed, including one that offers nothing new. A bad signature
// becomes a FeedRejection with the half-filled result inside, which the check route shows as an
// answer; other failures are plain errors. On failure last_ keeps the previous verified result.
core::Result<CheckResult> Updater::Check(const core::Context& ctx) {
  if (!takes_updates_) {
    // No feed can verify: nothing is fetched, so no connection is opened and nothing recorded.
    CheckResult result;
    result.current = version_;
    result.install_kind = InstallKind();
    result.checked_at = clock_->Now();
    result.reason = "no_update_key";
    return result;
  }
  const core::Settings settings = settings_->Get();
  const std::string& url = settings.updates.feed_url;
  if (auto r = CheckHTTPS(url); !r) {
    return core::Fail(core::InvalidError("updates.feedUrl", "{}", r.error().Message()));
  }
  CheckResult result;
  result.current = version_;
  result.install_kind = InstallKind();
  // Taken before the fetch, so the schedule counts from the start of the check however long the
  // download takes.
  result.checked_at = clock_->Now();
  result.download_dir = DownloadDir();

  auto doc = FetchFeed(ctx, url);
  // Failed fetches are recorded too, so they wait for the next interval; one whose context was
  // cancelled or ran out is not.
  if (!ctx.IsDone()) RecordCheck(result.checked_at);
  const std::string shown_url = security::RedactURL(url);
  if (!doc) {
    log_.Warn("update check failed", {{"url", shown_url}, {"err", doc.error()}});
    return core::Fail(doc.error());
  }
  auto feed = VerifyFeed(*doc, pub_);
  if (!feed) {
    if (core::Is(feed.error(), ErrFeedSignature)) {
      log_.Warn("update feed rejected", {{"url", shown_url}, {"err", feed.error()}});
      result.error = feed.error().Message();
      return core::Fail(core::Error(std::make_shared<FeedRejection>(result, feed.error())));
    }
    log_.Warn("invalid update feed", {{"url", shown_url}, {"err", feed.error()}});
    return core::Fail(
        core::NewError(core::ErrorKind::kCorrupted, "check", feed.error().Message(), feed.error()));
  }
  Evaluate(*feed, settings, result);
  log_.Info("update check", {{"current", result.current},
                             {"latest", result.latest},
                             {"available", result.available},
                             {"reason", result.reason}});
  {
    std::lock_guard lock(mu_);
    last_ = result;  // a value copy: notes, time and asset included
  }
  return result;
}

void Updater::CleanupStaging() {
  std::lock_guard fs_lock(fs_mu_);
  auto exe = CurrentExecutable();
  if (!exe) return;
  std::error_code ec;
  fs::directory_iterator it(fs::path(*exe).parent_path(), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // is_directory follows links, hence the extra test: a link with this prefix must not lead the
    // cleanup into a folder elsewhere.
    if (!name.starts_with(kStagingPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) {
      continue;
    }
    // Must come before remove_all, which deletes the folder together with a parked backup.
    RestoreParkedBackups(entry.path().string(), fs::path(*exe).parent_path().string());
    fs::remove_all(entry.path(), ec);
    if (ec) {
      log_.Debug(
          "cannot remove stale update directory",
          {{"dir", name}, {"err", platform::Errno("remove", entry.path().string(), ec.value())}});
    }
  }
}

// A second call, or one after Close, does nothing. The thread is made under mu_, so Close sees
// either no thread or one it can join.
void Updater::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  auto [task_ctx, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, task_ctx = task_ctx] {
    CleanupStaging();
    Loop(task_ctx);
  });
}

// Can be called again: the first call has moved the thread out, so a second finds none to join. It
// must not be called from on_available_, which runs on the task thread, as a thread cannot join
// itself.
void Updater::Close() {
  core::CancelFunc cancel;
  std::thread task;
  {
    // mu_ is released before the join: a running check takes it in Evaluate and Check, and would
    // block for good.
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    task = std::move(task_);
  }
  if (cancel) cancel();
  if (stop_closing_) stop_closing_();
  if (task.joinable()) task.join();
  std::lock_guard fs_lock(fs_mu_);
}

// The delay the timer was last set with, not the time left; empty while a scheduled check runs or
// after Arm found checks turned off.
std::optional<core::Duration> Updater::ArmedDelay() const {
  std::lock_guard lock(wake_mu_);
  return armed_delay_;
}

int64_t Updater::SettingsTaken() const {
  std::lock_guard lock(wake_mu_);
  return settings_taken_;
}

void Updater::Arm(const core::Settings& s) {
  // Stopped before fired_ is cleared, or a late callback could set it again. wake_mu_ must not be
  // held here: the callback takes it, and the wait could not end.
  timer_.StopAndWait();
  {
    std::lock_guard lock(wake_mu_);
    fired_ = false;
    armed_delay_.reset();
  }
  if (!s.updates.auto_check || s.updates.feed_url.empty()) return;
  core::Duration delay = first_delay_;
  if (s.updates.last_check) {
    const core::Duration due = *s.updates.last_check + interval_ - clock_->Now();
    // With an interval of 24 h and a first delay of 2 min, a check 100 h ago makes due -76 h and
    // the delay 2 min. A last check in the future, as after the wall clock was set back, waits one
    // interval.
    delay = std::max(first_delay_, std::min(due, interval_));
  }
  {
    std::lock_guard lock(wake_mu_);
    armed_delay_ = delay;
  }
  timer_.ResetAt(clock_->Steady() + delay);
}

void Updater::RunScheduledCheck(const core::Context& ctx) {
  // The timer can fire just before Loop receives the change that turns checks off.
  if (!settings_->Current()->updates.auto_check) return;  // disarmed until the settings change
  {
    std::lock_guard lock(wake_mu_);
    armed_delay_.reset();
  }
  auto [check_ctx, cancel] = core::WithTimeout(ctx, kScheduledCheckTimeout);
  auto result = Check(check_ctx);
  cancel();
  if (ctx.IsDone()) return;
  // A failed check waits a whole interval too: a broken feed is not hammered.
  {
    std::lock_guard lock(wake_mu_);
    armed_delay_ = interval_;
  }
  timer_.ResetAt(clock_->Steady() + interval_);
  // Called with no lock held and the timer already set, so a slow callback holds up the loop but
  // does not move the due time.
  if (result && result->available && result->can_apply && on_available_) on_available_(*result);
}

void Updater::Loop(const core::Context& ctx) {
  // Subscribed before reading, so a change between the two is not lost.
  config::Subscription sub = settings_->Follow(config::Hook::kUpdater);
  timer_ = clock_->Timers().NewTimer([this] {
    std::lock_guard lock(wake_mu_);
    fired_ = true;
    if (wake_) wake_();
  });
  Arm(settings_->Get());
  bool subscribed = true;
  while (true) {
    // A fresh context for each round: the timer's callback cancels it through wake_, which ends
    // the wait for a settings change.
    auto [wait_ctx, wake] = core::WithCancel(ctx);
    {
      std::lock_guard lock(wake_mu_);
      // Catches a timer that fired before wake_ was set; without it the loop would sleep through
      // that firing.
      if (fired_) wake();
      wake_ = wake;
    }
    std::optional<core::Settings> changed;
    if (subscribed) {
      changed = sub.channel->Receive(wait_ctx);
    } else {
      wait_ctx.Wait();
    }
    // Read before wake() below, which makes the context done in any case.
    const bool woken = wait_ctx.IsDone();
    {
      std::lock_guard lock(wake_mu_);
      wake_ = nullptr;
    }
    wake();
    if (ctx.IsDone()) break;
    if (changed) {
      // Arm clears fired_, so a firing that came in along with the change is dropped and the delay
      // worked out anew.
      Arm(*changed);
      std::lock_guard lock(wake_mu_);
      // Counted after Arm, so whoever sees the new count knows that the change has been acted on.
      ++settings_taken_;
      continue;
    }
    bool fired = false;
    {
      std::lock_guard lock(wake_mu_);
      fired = std::exchange(fired_, false);
    }
    if (fired) {
      RunScheduledCheck(ctx);
    } else if (!woken) {
      subscribed = false;  // the subscription was closed; the timer goes on
    }
  }
  timer_ = {};
  sub.cancel();
}

}  // namespace dovrik::updater
