#include "netx/host_slots.h"

#include "core/json.h"

#include <algorithm>

#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(30);
constexpr auto kIdleForget = std::chrono::minutes(2);
constexpr auto kIdleForgetLearned = std::chrono::hours(1);

core::Duration Interval(double rate) {
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

RateLimiter::RateLimiter(double rate, const core::Clock* clock) : clock_(clock), rate_(rate) {}

void RateLimiter::SetRate(double rate) {
  std::lock_guard lock(mu_);
  rate_ = rate;
}

double RateLimiter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

core::Result<void> RateLimiter::Wait(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(err);
  core::Time at;
  core::Duration wait;
  core::Time after;
  {
    std::lock_guard lock(mu_);
    core::Time now = clock_->Now();
    at = std::max(next_, now);
    wait = at - now;
    if (auto deadline = ctx.Deadline();
        deadline && std::chrono::steady_clock::now() + wait > *deadline) {
      return core::Fail(core::Error::New("rate: Wait(n=1) would exceed context deadline"));
    }
    after = at + Interval(rate_);
    next_ = after;
  }
  if (wait <= core::Duration::zero() || clock_->Sleep(ctx, wait)) return {};
  std::lock_guard lock(mu_);
  // Gives the turn back when no later caller has queued behind it.
  if (next_ == after) next_ = at;
  return core::Fail(ctx.Err());
}

std::string NormHost(std::string_view raw) {
  std::string_view h = core::TrimSpace(raw);
  std::string host(h);
  if (auto hp = SplitHostPort(h)) host = hp->first;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  return core::NormalizeHost(host);
}

HostTable::HostTable(std::function<int64_t()> cap, const core::Clock* clock)
    : cap_fn_(std::move(cap)), clock_(clock ? clock : &core::SystemClock()) {}

int64_t HostTable::CapInForce(int64_t global, int64_t dyn) {
  if (global > 0) return dyn > 0 && dyn < global ? dyn : global;
  return dyn > 0 ? dyn : 0;
}

void HostTable::ObserveCapLocked(int64_t global) {
  if (global < 0) global = 0;
  if (cap_seen_ && cap_ == global) return;
  cap_ = global;
  cap_seen_ = true;
  for (auto& [_, e] : hosts_) GrantLocked(*e);
}

void HostTable::GrantLocked(Entry& e) {
  int64_t limit = CapInForce(cap_, e.dyn_cap);
  bool woke = false;
  while (!e.waiters.empty() && (limit == 0 || e.in_use < limit)) {
    auto w = e.waiters.front();
    e.waiters.pop_front();
    w->granted = true;
    w->woken = true;
    ++e.in_use;
    woke = true;
  }
  if (woke) cv_.notify_all();
}

void HostTable::SweepLocked() {
  core::Time now = clock_->Now();
  if (now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    const Entry& e = *it->second;
    auto limit = e.dyn_cap > 0 ? core::Duration(kIdleForgetLearned) : core::Duration(kIdleForget);
    if (e.in_use == 0 && e.waiters.empty() && now - e.last_used > limit) {
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
}

void HostTable::ReleaseSlot(const std::string& host, const std::shared_ptr<Entry>& entry,
                            const Spare* spare) {
  int64_t global = cap_fn_ ? cap_fn_() : 0;
  std::lock_guard lock(mu_);
  ObserveCapLocked(global);
  if (entry->in_use > 0) --entry->in_use;
  if (spare) {
    std::erase_if(entry->spares, [&](const auto& s) { return s.get() == spare; });
  }
  entry->last_used = clock_->Now();
  auto it = hosts_.find(host);
  if (it != hosts_.end() && it->second == entry) GrantLocked(*entry);
}

ReleaseFunc HostTable::MakeRelease(const std::string& host, const std::shared_ptr<Entry>& entry,
                                   std::shared_ptr<Spare> spare) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, host, entry, once, spare = std::move(spare)] {
    if (once->exchange(true)) return;
    ReleaseSlot(host, entry, spare.get());
  };
}

std::shared_ptr<HostTable::Entry> HostTable::EntryLocked(const std::string& host,
                                                         int64_t global_cap) {
  ObserveCapLocked(global_cap);
  SweepLocked();
  auto& entry = hosts_[host];
  if (!entry) entry = std::make_shared<Entry>();
  entry->last_used = clock_->Now();
  return entry;
}

std::function<void()> HostTable::AskSpareLocked(Entry& e) {
  for (auto it = e.spares.rbegin(); it != e.spares.rend(); ++it) {
    if ((*it)->asked) continue;
    (*it)->asked = true;
    return (*it)->yield;
  }
  return {};
}

core::Result<ReleaseFunc> HostTable::Acquire(const core::Context& ctx, std::string_view raw,
                                             int64_t global_cap, double rate) {
  if (auto err = ctx.Err()) return core::Fail(err);
  std::string host = NormHost(raw);
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Waiter> waiter;
  std::function<void()> yield;
  {
    std::lock_guard lock(mu_);
    entry = EntryLocked(host, global_cap);
    int64_t limit = CapInForce(cap_, entry->dyn_cap);
    if (!entry->waiters.empty() || (limit > 0 && entry->in_use >= limit)) {
      waiter = std::make_shared<Waiter>();
      entry->waiters.push_back(waiter);
      // A connection some transfer can do without makes room for this caller.
      if (limit > 0) yield = AskSpareLocked(*entry);
    } else {
      ++entry->in_use;
    }
  }
  if (yield) yield();
  if (waiter) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiter->woken || ctx.IsDone(); });
    if (!waiter->granted) {
      auto& q = entry->waiters;
      q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
      return core::Fail(ctx.Err());
    }
    if (ctx.IsDone()) {
      // Granted at the moment the caller gave up: the slot passes on to the next waiter.
      lock.unlock();
      ReleaseSlot(host, entry);
      return core::Fail(ctx.Err());
    }
  }
  return AwaitRate(ctx, host, entry, rate, MakeRelease(host, entry));
}

core::Result<std::optional<ReleaseFunc>> HostTable::AcquireSpare(const core::Context& ctx,
                                                                 std::string_view raw,
                                                                 int64_t global_cap, double rate,
                                                                 std::function<void()> yield) {
  if (auto err = ctx.Err()) return core::Fail(err);
  std::string host = NormHost(raw);
  std::shared_ptr<Entry> entry;
  auto spare = std::make_shared<Spare>();
  spare->yield = std::move(yield);
  {
    std::lock_guard lock(mu_);
    entry = EntryLocked(host, global_cap);
    int64_t limit = CapInForce(cap_, entry->dyn_cap);
    if (!entry->waiters.empty() || (limit > 0 && entry->in_use >= limit)) {
      return std::optional<ReleaseFunc>();
    }
    ++entry->in_use;
    entry->spares.push_back(spare);
  }
  auto release = AwaitRate(ctx, host, entry, rate, MakeRelease(host, entry, spare));
  if (!release) return core::Fail(release.error());
  return std::optional<ReleaseFunc>(std::move(*release));
}

core::Result<ReleaseFunc> HostTable::AwaitRate(const core::Context& ctx, const std::string& host,
                                               const std::shared_ptr<Entry>& entry, double rate,
                                               ReleaseFunc release) {
  std::shared_ptr<RateLimiter> limiter;
  {
    std::lock_guard lock(mu_);
    if (rate <= 0) {
      entry->limiter.reset();
    } else if (entry->limiter) {
      if (entry->limiter->Rate() != rate) entry->limiter->SetRate(rate);
    } else {
      entry->limiter = std::make_shared<RateLimiter>(rate, clock_);
    }
    limiter = entry->limiter;
  }
  if (limiter) {
    if (auto ok = limiter->Wait(ctx); !ok) {
      release();
      if (auto err = ctx.Err()) return core::Fail(err);
      auto te = core::NewError(core::ErrorKind::kTimeout, "connect",
                               "the per-host request rate does not allow a request before the deadline",
                               ok.error());
      te->host = host;
      te->retryable = true;
      return core::Fail(core::Error(te));
    }
  }
  return release;
}

void HostTable::SetCap(std::string_view raw, int64_t n, int64_t global_cap) {
  std::string host = NormHost(raw);
  std::lock_guard lock(mu_);
  ObserveCapLocked(global_cap);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    if (n <= 0) return;
    SweepLocked();
    it = hosts_.emplace(host, std::make_shared<Entry>()).first;
  }
  Entry& e = *it->second;
  e.dyn_cap = n < 0 ? 0 : n;
  e.last_used = clock_->Now();
  GrantLocked(e);
}

int64_t HostTable::DynCap(std::string_view raw) {
  std::string host = NormHost(raw);
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second->dyn_cap;
}

HostUsage HostTable::Usage(std::string_view raw, int64_t global_cap, double rate) {
  HostUsage u;
  u.host = NormHost(raw);
  u.requests_per_sec = rate;
  u.cap = global_cap > 0 ? global_cap : 0;
  std::lock_guard lock(mu_);
  if (auto it = hosts_.find(u.host); it != hosts_.end()) {
    const Entry& e = *it->second;
    u.in_use = e.in_use;
    u.waiting = static_cast<int64_t>(e.waiters.size());
    u.dynamic_cap = e.dyn_cap;
    u.cap = CapInForce(u.cap, e.dyn_cap);
  }
  return u;
}

void HostTable::PumpAll(int64_t global_cap) {
  std::lock_guard lock(mu_);
  cap_seen_ = false;
  ObserveCapLocked(global_cap);
}

}  // namespace dovrik::netx

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::netx::HostUsage);
