/*
 * Combines three signals into one online state: the interface link, the latest probe result, and
 * an offline verdict drawn from reported transfer failures. Start evaluates once, then Run repeats
 * Evaluate on each tick; a probe runs on its own thread and hands its result back through
 * probe_ch_, waking Run to apply it. Methods whose names end in Locked expect mu_ to be held.
 * PublishLocked decides whether subscribers hear of a change. Once stopped_ is set, by Close or by
 * the end of the loop, it stays set and the monitor cannot be started again.
 */
#include "netx/monitor.h"

#include <algorithm>
#include <array>

#include "core/classify.h"
#include "core/host.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/interfaces.h"
#include "security/redact.h"

namespace dovrik::netx {
namespace {

constexpr size_t kSubscriberQueue = 8;
constexpr size_t kMaxFailHosts = 16;
constexpr auto kMeteredTimeout = std::chrono::seconds(2);
constexpr size_t kProbeBodyLimit = 64 * 1024;

template <class T>
void Default(T& v, T fallback) {
  // Negative values take the fallback too, not only zero.
  if (v <= T{}) v = fallback;
}

// Failures of other kinds leave the count, the host set and the online state untouched.
bool Counted(core::ErrorKind kind) {
  return kind == core::ErrorKind::kDNS || kind == core::ErrorKind::kOffline ||
         kind == core::ErrorKind::kConnectionRefused;
}

}  // namespace

// Brackets mark an IPv6 host, and exactly one colon marks a port: "[2001:db8::1]:443" gives
// "2001:db8::1" and "example.com:443" gives "example.com". An unbracketed IPv6 address has several
// colons and is kept whole.
std::string NormalizeFailureHost(std::string_view raw) {
  std::string_view h = core::TrimSpace(raw);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return core::NormalizeHost(h);
}

core::Result<void> ProbeConnectivity(const core::Context& ctx, Factory& factory,
                                     const core::Logger& log, core::Duration timeout,
                                     const std::string& url) {
  auto client = factory.Client({.timeout = timeout});
  if (!client) {
    log.Debug("connectivity probe: no client", {{"err", client.error()}});
    return core::Fail(client.error());
  }
  auto parsed = core::ParseURL(url);
  if (!parsed) return core::Fail(parsed.error());
  core::HTTPRequest req;
  req.url = std::move(*parsed);
  req.ctx = ctx;
  req.header.Set("User-Agent", factory.UserAgent());
  req.header.Set("Cache-Control", "no-cache");
  // Taken before req is moved into Do, since the error paths below still need the host.
  std::string host = req.url.Hostname();
  auto resp = (*client)->Do(std::move(req));
  if (!resp) {
    if (!core::Is(ctx.Err(), core::ErrCanceled)) {
      auto te = core::ClassifyNetError(resp.error(), "probe", host);
      log.Debug("connectivity probe failed",
                {{"url", security::RedactURL(url)}, {"kind", core::ToString(te->kind)}});
    }
    return core::Fail(resp.error());
  }
  // Read (and drop) a little of the body so that a small answer leaves its connection reusable;
  // a portal's page or a large file costs no more than the bound.
  std::array<char, 16 * 1024> buf;
  size_t left = kProbeBodyLimit;
  while (left > 0) {
    auto n = resp->body->Read(std::span<char>(buf.data(), std::min(left, buf.size())));
    // A read error only ends the draining; the status alone decides the outcome.
    if (!n || *n == 0) break;
    left -= *n;
  }
  resp->body->Close();
  if (resp->status < 200 || resp->status > 299) {
    log.Debug("connectivity probe failed",
              {{"url", security::RedactURL(url)}, {"status", resp->status}});
    return core::Fail(core::HTTPStatusError(resp->status, "", host, "probe"));
  }
  return {};
}

core::Result<bool> DetectMetered(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(err);
  return false;
}

Monitor::Monitor(MonitorOptions opts) : opts_(std::move(opts)) {
  if (!opts_.settings) {
    // One snapshot is shared by all calls, so the default settings never change during the
    // monitor's life.
    auto defaults = std::make_shared<const core::Settings>(core::DefaultSettings(""));
    opts_.settings = [defaults] { return defaults; };
  }
  if (!opts_.interfaces) opts_.interfaces = OSInterfaces;
  if (!opts_.metered) opts_.metered = DetectMetered;
  if (opts_.clock == nullptr) opts_.clock = &core::SystemClock();
  Default<core::Duration>(opts_.interval, std::chrono::seconds(2));
  Default<core::Duration>(opts_.probe_interval, std::chrono::seconds(30));
  Default<core::Duration>(opts_.probe_timeout, std::chrono::seconds(5));
  Default<core::Duration>(opts_.max_recheck, std::chrono::seconds(120));
  Default<core::Duration>(opts_.metered_interval, std::chrono::seconds(30));
  Default(opts_.failure_threshold, 5);
  Default(opts_.min_failure_hosts, 2);
  // Without this cap a threshold of 1 with the default of 2 hosts would still wait for a second
  // failure; capped to 1, the first one is enough.
  opts_.min_failure_hosts = std::min(opts_.min_failure_hosts, opts_.failure_threshold);
  clock_ = opts_.clock;
  log_ = opts_.logger;
  factory_ = opts_.factory;
  if (!factory_) {
    factory_ = NewFactory({.settings = opts_.settings, .logger = log_});
    own_factory_ = true;
  }
  // Must come after the factory, the logger and the time-out have their final values, because the
  // lambda captures copies of them.
  if (!opts_.probe) {
    opts_.probe = [factory = factory_, log = log_, timeout = opts_.probe_timeout](
                      const core::Context& ctx, const std::string& url) {
      return ProbeConnectivity(ctx, *factory, log, timeout, url);
    };
  }
  status_.online = true;
  status_.changed_at = clock_->Now();
}

Monitor::~Monitor() { Close(); }

void Monitor::Start(const core::Context& parent) {
  core::Context ctx = core::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto [child, cancel] = core::WithCancel(parent);
    ctx_ = child;
    cancel_ = cancel;
    ctx = child;
  }
  // Runs before the thread exists, so Status already reflects the interfaces when Start returns.
  Evaluate(ctx);
  // The schedule starts here, not when the thread gets going, so that ticks never drift late.
  auto first_tick = clock_->Steady() + opts_.interval;
  loop_ = std::jthread([this, ctx, first_tick] { Run(ctx, first_tick); });
}

void Monitor::Close() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  // The loop is joined before the probe thread is taken over, because the loop is what starts
  // probes. Both joins happen without mu_, which the loop needs in order to finish.
  if (loop_.joinable()) loop_.join();
  std::jthread probe;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    probe = std::move(probe_thread_);
  }
  if (probe.joinable()) probe.join();
  {
    std::lock_guard lock(mu_);
    CloseSubsLocked();
  }
  // A factory passed in by the caller may have other users, so only the monitor's own is
  // invalidated.
  if (own_factory_) factory_->Invalidate();
}

core::NetworkStatus Monitor::Status() const {
  std::lock_guard lock(mu_);
  return status_;  // the vectors copy deeply
}

std::pair<std::shared_ptr<Monitor::Queue>, std::function<void()>> Monitor::Subscribe() {
  auto queue = std::make_shared<Queue>(kSubscriberQueue);
  std::lock_guard lock(mu_);
  if (stopped_) {
    queue->Close();
    return {queue, [] {}};
  }
  // Ids are not reused, so a late unsubscribe cannot hit another subscriber's queue.
  uint64_t id = next_sub_++;
  subs_[id] = queue;
  // The once_flag is shared because copies of the returned function must act once between them.
  // The function holds this, so it may be called only while the monitor exists.
  return {queue, [this, id, once = std::make_shared<std::once_flag>()] {
            std::call_once(*once, [&] {
              std::lock_guard l(mu_);
              auto it = subs_.find(id);
              if (it == subs_.end()) return;
              it->second->Close();
              subs_.erase(it);
            });
          }};
}

void Monitor::ReportSuccess(std::string_view host) {
  // dirty_ is the lock-free shortcut: it is set by each counted failure and by
  // UpdateDegradedLocked, and cleared only here. While it is false there is nothing to reset.
  if (!dirty_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  dirty_.store(false, std::memory_order_release);
  ResetFailuresLocked();
  backoff_ = {};
  bool down = passive_offline_ || probe_state_ == 2;
  passive_offline_ = false;
  if (probe_state_ == 2) probe_state_ = 1;
  if (down) {
    // Only an offline verdict or a failed probe is worth reporting; stray failures below the
    // threshold are cleared silently.
    log_.Info("network back online",
              {{"reason", "transfer succeeded"}, {"host", std::string(host)}});
    PublishLocked("probe_ok", false);
  }
}

void Monitor::ReportHostFailure(std::string_view host, core::ErrorKind kind) {
  if (!Counted(kind)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  dirty_.store(true, std::memory_order_release);
  int count = failures_.fetch_add(1) + 1;
  std::string h = NormalizeFailureHost(host);
  if (h.empty()) {
    // Each failure without a host counts as a host of its own in the test below, so ReportFailure
    // alone can reach the minimum.
    ++fail_anon_;
  } else if (fail_hosts_.size() < kMaxFailHosts) {
    fail_hosts_.insert(h);
  }
  // With the defaults, five failures against one host are not enough (1 host, 2 needed); a sixth
  // against another host gives count 6 and 2 hosts and turns the monitor offline. Without a link
  // it is offline anyway, so no verdict is added.
  if (count >= opts_.failure_threshold &&
      static_cast<int>(fail_hosts_.size()) + fail_anon_ >= opts_.min_failure_hosts &&
      !passive_offline_ && link_) {
    passive_offline_ = true;
    // A back-off left over from an earlier recheck is kept, so repeated outages wait longer; only
    // the first one starts at interval.
    if (backoff_ <= core::Duration{}) backoff_ = opts_.interval;
    next_recheck_ = clock_->Steady() + backoff_;
    UpdateDegradedLocked();
    log_.Warn("network considered offline after repeated connection failures",
              {{"failures", count}, {"recheckIn", backoff_}});
    PublishLocked("failures", false);
  }
}

void Monitor::Run(core::Context ctx, std::chrono::steady_clock::time_point next) {
  while (!ctx.IsDone()) {
    // A child context, so that Wake can end this one sleep without ending the loop.
    auto [wake, cancel_wake] = core::WithCancel(ctx);
    {
      std::lock_guard lock(wake_mu_);
      wake_ = cancel_wake;
    }
    // A result sent before wake_ was set did not wake us: look for one now that it is.
    // Until next, not for next minus a reading of now: time that moves between the two would
    // push the wake past next.
    if (probe_ch_.Size() == 0) clock_->SleepUntil(wake, next);
    {
      std::lock_guard lock(wake_mu_);
      wake_ = nullptr;
    }
    cancel_wake();
    while (auto result = probe_ch_.TryReceive()) ApplyProbe(*result);
    if (ctx.IsDone()) break;
    auto now = clock_->Steady();
    if (now >= next) {
      Evaluate(ctx);
      next += opts_.interval;
      // Ticks that were missed are skipped, not made up in a burst: with a 2 s interval, next at
      // 10 and now at 15, the step to 12 is already past, so the next tick is at 17.
      if (next <= now) next = now + opts_.interval;
    }
  }
  std::lock_guard lock(mu_);
  // Reached also when the parent context ends without Close, so subscribers still see their queues
  // closed.
  CloseSubsLocked();
}

void Monitor::Wake() {
  std::lock_guard lock(wake_mu_);
  if (wake_) wake_();
}

void Monitor::Evaluate(const core::Context& ctx) {
  // These calls stay outside the lock: MeteredNow and ValidProbeURL take mu_ themselves, and it is
  // not recursive.
  auto settings = opts_.settings();
  auto listed = opts_.interfaces();
  bool metered = MeteredNow(ctx, *settings);
  std::string url = ValidProbeURL(settings->network.connectivity_check_url);
  auto now = clock_->Steady();

  std::unique_lock lock(mu_);
  if (stopped_) return;
  std::string reason;
  bool changed = false;
  bool invalidate = false;
  if (!listed) {
    log_.Debug("cannot list network interfaces", {{"err", listed.error()}});
    // When the very first listing fails, a link is assumed so that the monitor does not report
    // offline without evidence. Later failures keep the last known interfaces.
    if (!evaluated_) link_ = true;
  } else {
    auto filtered = FilterInterfaces(*listed);
    bool link = HasUsableLink(filtered);
    std::string sig = AddrSignature(filtered);
    // The first successful listing only sets the baseline and is not a change.
    changed = evaluated_ && sig != sig_;
    if (changed) {
      if (link_) {
        reason = link ? "ip_changed" : "link_down";
      } else {
        reason = link ? "link_up" : "ip_changed";
      }
      // Failures, back-off and probe result belong to the old network, so they are dropped and a
      // probe becomes due at once.
      passive_offline_ = false;
      backoff_ = {};
      ResetFailuresLocked();
      probe_state_ = 0;
      log_.Info("network change", {{"reason", reason}, {"addresses", sig}});
      invalidate = link;
    } else if (!evaluated_ && !link) {
      reason = "link_down";
    }
    usable_ = std::move(filtered);
    link_ = link;
    sig_ = std::move(sig);
    evaluated_ = true;
  }
  if (url != probe_url_) {
    // State 0 makes the new URL due immediately and counts as online until its result arrives.
    probe_url_ = url;
    probe_state_ = 0;
  }
  // Another reason takes precedence, but the metered flag is still stored and goes out with that
  // status.
  if (metered != status_.metered && reason.empty()) reason = "metered_changed";
  status_.metered = metered;

  if (passive_offline_ && now >= next_recheck_ && link_) {
    // Without a probe URL nothing can test the connection, so the monitor goes back online on
    // trial. The back-off is doubled and kept: if failures return, the next wait is 4 s instead of
    // 2, then 8, up to max_recheck.
    if (probe_url_.empty()) {
      passive_offline_ = false;
      ResetFailuresLocked();
      backoff_ = std::min<core::Duration>(backoff_ * 2, opts_.max_recheck);
      if (reason.empty()) reason = "recheck";
    } else if (!probing_) {
      StartProbeLocked(ctx, probe_url_);
    }
  }
  if (!probe_url_.empty() && link_ && !passive_offline_ && !probing_) {
    // A failed probe is repeated after interval (2 s by default) instead of probe_interval (30 s),
    // so that recovery is noticed soon.
    bool due = probe_state_ == 0 ||
               (probe_state_ == 1 && now - last_probe_ >= opts_.probe_interval) ||
               (probe_state_ == 2 && now - last_probe_ >= opts_.interval);
    if (due) StartProbeLocked(ctx, probe_url_);
  }
  UpdateDegradedLocked();
  if (invalidate) {
    // The factory is called without mu_, so the monitor may have been closed meanwhile; hence the
    // second look at stopped_.
    lock.unlock();
    factory_->Invalidate();
    lock.lock();
    if (stopped_) return;
  }
  PublishLocked(reason, changed);
}

std::string Monitor::ValidProbeURL(std::string_view raw) {
  std::string text(core::TrimSpace(raw));
  if (text.empty()) return "";
  auto parsed = core::ParseURL(text);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty() &&
      !parsed->host.starts_with(':')) {
    return text;
  }
  std::lock_guard lock(mu_);
  // Remembers the text so that the same bad setting is logged once instead of on every tick.
  if (text != invalid_url_logged_) {
    invalid_url_logged_ = text;
    log_.Warn("ignoring invalid network.connectivityCheckUrl",
              {{"url", security::RedactURL(text)}});
  }
  return "";
}

bool Monitor::MeteredNow(const core::Context& ctx, const core::Settings& settings) {
  std::string mode = core::AsciiLower(core::TrimSpace(settings.network.metered.mode));
  if (mode == "on") return true;
  if (mode == "off") return false;
  {
    std::lock_guard lock(mu_);
    auto now = clock_->Steady();
    if (metered_asked_ && now - last_metered_ < opts_.metered_interval) return auto_metered_;
    // Noted before asking, so a failed attempt also counts and the detector is not asked again
    // until metered_interval has passed.
    metered_asked_ = true;
    last_metered_ = now;
  }
  // The detector may take up to 2 s, so it runs without mu_.
  auto [child, cancel] = core::WithTimeout(ctx, kMeteredTimeout);
  auto answer = opts_.metered(child);
  cancel();
  std::lock_guard lock(mu_);
  if (!answer) {
    if (!metered_err_logged_) {
      metered_err_logged_ = true;
      log_.Debug("metered detection unavailable", {{"err", answer.error()}});
    }
    // An unknown answer is treated as not metered.
    auto_metered_ = false;
  } else {
    auto_metered_ = *answer;
  }
  return auto_metered_;
}

void Monitor::StartProbeLocked(const core::Context& ctx, const std::string& url) {
  probing_ = true;
  // Callers check probing_ first, and it is cleared only after the result was received. What is
  // left of the old thread needs wake_mu_ at most, never mu_, so joining under mu_ cannot
  // deadlock.
  if (probe_thread_.joinable()) probe_thread_.join();  // it has already delivered its result
  probe_thread_ = std::jthread([this, ctx, url] {
    auto [child, cancel] = core::WithTimeout(ctx, opts_.probe_timeout);
    auto result = opts_.probe(child, url);
    cancel();
    // Sent before waking: Run looks at the channel after it has set wake_, so the result is found
    // either way.
    if (probe_ch_.Send(ctx, ProbeResult{url, result.has_value()})) Wake();
  });
}

void Monitor::ApplyProbe(const ProbeResult& result) {
  std::lock_guard lock(mu_);
  // Cleared even when the result is dropped below; otherwise no further probe could start.
  probing_ = false;
  last_probe_ = clock_->Steady();
  // The URL changed while the probe ran, so its result says nothing about the current one.
  if (result.url != probe_url_ || stopped_) return;
  std::string reason;
  if (result.ok) {
    if (passive_offline_ || probe_state_ == 2) reason = "probe_ok";
    probe_state_ = 1;
    passive_offline_ = false;
    ResetFailuresLocked();
    backoff_ = {};
  } else if (passive_offline_) {
    // With the defaults the waits grow 2, 4, 8, 16, 32, 64 and then stay at 120 s, counted from
    // the arrival of the result.
    backoff_ = std::min<core::Duration>(backoff_ * 2, opts_.max_recheck);
    next_recheck_ = last_probe_ + backoff_;
  } else {
    if (probe_state_ != 2) reason = "probe_failed";
    probe_state_ = 2;
  }
  UpdateDegradedLocked();
  PublishLocked(reason, false);
}

bool Monitor::OnlineLocked() const {
  // Only a failed probe (2) counts against being online; a probe not yet made (0) does not.
  return link_ && !passive_offline_ && (probe_url_.empty() || probe_state_ != 2);
}

void Monitor::PublishLocked(const std::string& reason, bool forced) {
  bool online = OnlineLocked();
  // forced lets an address change through although online stays the same.
  bool publish = forced || online != status_.online || reason == "metered_changed";
  // Stored even when nothing is published, so Status shows the latest interfaces.
  status_.interfaces = usable_;
  if (!publish) return;
  status_.online = online;
  status_.changed_at = clock_->Now();
  // An empty reason keeps the previous one.
  if (!reason.empty()) status_.reason = reason;
  for (auto& [id, queue] : subs_) {
    if (queue->TrySend(status_)) continue;
    queue->TryReceive();  // drop the oldest so the newest gets in
    queue->TrySend(status_);
  }
}

void Monitor::ResetFailuresLocked() {
  failures_.store(0);
  fail_anon_ = 0;
  fail_hosts_.clear();
}

void Monitor::UpdateDegradedLocked() {
  // A pending back-off also counts: after a trial return online the next ReportSuccess must still
  // take the lock to clear it.
  if (passive_offline_ || probe_state_ == 2 || backoff_ > core::Duration{}) {
    dirty_.store(true, std::memory_order_release);
  }
}

void Monitor::CloseSubsLocked() {
  // Set together with closing the queues, so a later Subscribe gets a closed queue instead of one
  // that would never be written or closed.
  stopped_ = true;
  for (auto& [id, queue] : subs_) queue->Close();
  subs_.clear();
}

}  // namespace dovrik::netx
