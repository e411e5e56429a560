/*
 * Turns settings, schedule and overrides into bucket rates, and every wait into a walk over the
 * buckets that apply. A new limit for an existing rule or queue only sets its bucket's rate in
 * place, while a bucket that comes or goes makes chains be rebuilt. A download wait loads its
 * chain once and follows it to the end, so a rebuild takes effect with the next wait. Limiters are
 * counted by their handles and removed with the last one.
 */
#include "bandwidth/manager.h"

#include <algorithm>
#include <ctime>

#include "core/text.h"

namespace dovrik::bandwidth {

namespace {

// The usable rules: a positive limit and a key that is not blank (kept untrimmed).
RuleMap UsableRules(const std::map<std::string, int64_t>& rules) {
  RuleMap out;
  for (const auto& [key, limit] : rules) {
    if (limit > 0 && !core::TrimSpace(key).empty()) out.emplace(key, limit);
  }
  return out;
}

// Joins only the keys, so a changed limit gives the same string. The zero byte separates lists
// that would otherwise run together: the single key "ab" and the two keys "a" and "b" give
// different results.
std::string JoinKeys(const RuleMap& rules) {
  std::string out;
  for (const auto& [key, limit] : rules) {  // a map walks its keys sorted
    if (!out.empty()) out.push_back('\0');
    out += key;
  }
  return out;
}

// localtime_r fills the caller's own buffer, unlike localtime with its shared one, so concurrent
// refreshes do not disturb each other.
std::tm LocalTime(core::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

}  // namespace

// ---- Manager ----

std::shared_ptr<Manager> NewManager(ManagerOptions options) {
  auto m = std::make_shared<Manager>(Manager::PassKey{}, std::move(options));
  m->Refresh();
  return m;
}

// The three shared buckets start unlimited and are never replaced; later changes only set their
// rates, so flows on them stay valid for the manager's whole life.
Manager::Manager(PassKey, ManagerOptions options)
    : settings_(std::move(options.settings)),
      logger_(std::move(options.logger)),
      clock_(options.clock ? *options.clock : core::SystemClock()),
      interval_(options.interval),
      global_(NewBucket(0, 0, clock_)),
      global_up_(NewBucket(0, 0, clock_)),
      torrent_up_(NewBucket(0, 0, clock_)),
      down_(clock_),
      up_(clock_) {}

Manager::~Manager() { (void)Close(); }

std::shared_ptr<const core::Settings> Manager::Snapshot() const {
  std::shared_ptr<const core::Settings> s;
  if (settings_) s = settings_();
  if (!s) {
    static const auto kEmpty = std::make_shared<const core::Settings>();
    s = kEmpty;
  }
  return s;
}

void Manager::Start(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  Refresh();
  std::lock_guard lock(mu_);
  loop_ctx_ = ctx;
  refresh_ = clock_.Timers().NewTimer([this] { Tick(); });
  refresh_.ResetAt(clock_.Steady() + interval_);
}

// The next tick is armed only after this refresh, so the loop's refreshes never overlap. refresh_
// is tested again because Close may have taken the timer meanwhile; an ended context leaves it
// unarmed, which ends the loop.
void Manager::Tick() {
  {
    std::lock_guard lock(mu_);
    if (!refresh_ || loop_ctx_.IsDone()) return;
  }
  Refresh();
  std::lock_guard lock(mu_);
  if (refresh_) refresh_.ResetAt(clock_.Steady() + interval_);
}

core::Result<void> Manager::Close() {
  core::TimerService::Timer refresh;
  {
    std::lock_guard lock(mu_);
    started_ = true;  // a Start after Close does nothing
    refresh = std::move(refresh_);
  }
  // Dropped outside the lock: it waits for a running tick, which takes the lock.
  refresh = core::TimerService::Timer();
  return {};
}

void Manager::Refresh() {
  const auto s = Snapshot();
  Logs logs;
  {
    std::lock_guard lock(mu_);
    RuleMap hosts = UsableRules(s->bandwidth.per_host);
    RuleMap sources = UsableRules(s->bandwidth.per_source);
    // Buckets first, then the rule maps, then the chains: a rebuild matches a task against
    // per_host_ and per_source_ and looks the winning key up among the buckets.
    SyncRuleBucketsLocked(hosts, host_buckets_);
    SyncRuleBucketsLocked(sources, source_buckets_);
    per_host_ = std::move(hosts);
    per_source_ = std::move(sources);
    std::string fp = JoinKeys(per_host_) + "|" + JoinKeys(per_source_);
    if (fp != patterns_fp_) {
      // A pattern came or went, so best matches can change; new values alone changed only rates.
      patterns_fp_ = std::move(fp);
      RebuildAllLocked();
    }
    ApplyGlobalLocked(*s, logs);
  }
  Log(logs);
}

void Manager::SyncRuleBucketsLocked(const RuleMap& rules,
                                    std::map<std::string, std::shared_ptr<Bucket>>& buckets) {
  for (auto it = buckets.begin(); it != buckets.end();) {
    if (rules.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->SetRate(0);  // nobody serves it any more: release its waiters
    // Only the map's reference goes; chains that still hold the bucket keep it alive until they
    // are rebuilt.
    it = buckets.erase(it);
  }
  for (const auto& [key, limit] : rules) {
    if (auto it = buckets.find(key); it != buckets.end()) {
      it->second->SetRate(limit);
    } else {
      buckets.emplace(key, NewBucket(limit, 0, clock_));
    }
  }
}

// Starts from the configured and the scheduled limit and lets every override tighten the result:
// 10'000'000 configured, 4'000'000 scheduled and an override of 6'000'000 give 4'000'000.
void Manager::ApplyGlobalLocked(const core::Settings& s, Logs& logs) {
  const auto [sched_down, sched_up] = ScheduleLimits(s.bandwidth.schedule, LocalTime(clock_.Now()));
  int64_t down = Tighter(s.bandwidth.global_limit, sched_down);
  for (const auto& [key, limit] : overrides_) down = Tighter(down, limit);
  int64_t up = Tighter(s.bandwidth.global_upload_limit, sched_up);
  for (const auto& [key, limit] : up_overrides_) up = Tighter(up, limit);
  // Compared before the fields are overwritten, so the periodic refresh logs a limit only when it
  // changed.
  if (down != eff_down_) logs.emplace_back("global download limit changed", down);
  if (up != eff_up_) logs.emplace_back("global upload limit changed", up);
  eff_down_ = down;
  eff_up_ = up;
  global_->SetRate(down);
  global_up_->SetRate(up);
  torrent_up_->SetRate(std::max<int64_t>(s.torrent.upload_limit, 0));
}

void Manager::Log(const Logs& logs) const {
  for (const auto& [message, value] : logs) logger_.Info(message, {{"bytesPerSec", value}});
}

void Manager::SetOverride(const std::string& key, int64_t limit) {
  SetOverrideIn(&Manager::overrides_, key, limit);
}

void Manager::SetUploadOverride(const std::string& key, int64_t limit) {
  SetOverrideIn(&Manager::up_overrides_, key, limit);
}

// The member pointer picks the download or the upload map. A limit of 0 is stored, not removed.
// The result is applied here instead of waiting for the next tick.
void Manager::SetOverrideIn(std::map<std::string, int64_t> Manager::*overrides,
                            const std::string& key, int64_t limit) {
  const auto s = Snapshot();
  Logs logs;
  {
    std::lock_guard lock(mu_);
    if (limit < 0) {
      (this->*overrides).erase(key);
    } else {
      (this->*overrides)[key] = limit;
    }
    ApplyGlobalLocked(*s, logs);
  }
  Log(logs);
}

int64_t Manager::EffectiveLimit() const {
  std::lock_guard lock(mu_);
  return eff_down_;
}

int64_t Manager::EffectiveUploadLimit() const {
  std::lock_guard lock(mu_);
  return eff_up_;
}

std::pair<int64_t, int64_t> Manager::GlobalRates() const { return {down_.Rate(), up_.Rate()}; }

void Manager::SetQueueLimit(const std::string& queue_id, int64_t limit) {
  std::lock_guard lock(mu_);
  auto it = queue_buckets_.find(queue_id);
  if (limit <= 0) {
    if (it == queue_buckets_.end()) return;
    it->second->SetRate(0);
    queue_buckets_.erase(it);
  } else if (it != queue_buckets_.end()) {
    // The chains already hold this bucket, so a new rate needs no rebuild; only adding or removing
    // one goes on to the loop below.
    it->second->SetRate(limit);
    return;
  } else {
    queue_buckets_.emplace(queue_id, NewBucket(limit, 0, clock_));
  }
  for (const auto& t : tasks_) {
    if (t->info_.queue_id == queue_id) RebuildLocked(*t);
  }
}

void Manager::RebuildAllLocked() {
  for (const auto& t : tasks_) RebuildLocked(*t);
}

// Builds a chain in waiting order from the buckets that exist for the task now and publishes it in
// one atomic store. A wait on the old chain still owns its buckets and flows and finishes on them.
void Manager::RebuildLocked(TaskLimiter& t) {
  const int64_t weight = core::Weight(t.info_.priority);
  std::vector<std::shared_ptr<Bucket>> buckets;
  buckets.reserve(5);
  auto add = [&](const std::shared_ptr<Bucket>& b) {
    // A bucket listed twice would charge the same bytes twice.
    if (b && std::find(buckets.begin(), buckets.end(), b) == buckets.end()) buckets.push_back(b);
  };
  auto lookup = [](const std::map<std::string, std::shared_ptr<Bucket>>& m,
                   const std::optional<std::string>& key) -> std::shared_ptr<Bucket> {
    if (!key) return nullptr;
    auto it = m.find(*key);
    return it == m.end() ? nullptr : it->second;
  };
  add(t.own_);
  add(lookup(source_buckets_, MatchSource(per_source_, t.info_.source)));
  add(lookup(host_buckets_, MatchHost(per_host_, t.info_.host)));
  add(lookup(queue_buckets_, t.info_.queue_id));
  add(global_);

  auto chain = std::make_shared<TaskLimiter::Chain>();
  chain->links.reserve(buckets.size());
  std::map<const Bucket*, std::shared_ptr<Flow>> flows;
  for (const auto& b : buckets) {
    std::shared_ptr<Flow> f;
    // Flows can be found by address because the current chain owns those buckets until the store
    // below, so a new bucket cannot have taken an old one's address.
    if (auto it = t.flows_.find(b.get()); it != t.flows_.end()) {
      f = it->second;
      f->SetWeight(weight);  // its finish tag keeps the task's place in the fair order
    } else {
      f = b->NewFlow(weight);
    }
    flows.emplace(b.get(), f);
    chain->links.push_back({b, f});
  }
  t.flows_ = std::move(flows);
  t.chain_.store(std::move(chain));
}

TaskLimiterHandle Manager::NewTaskLimiter(const TaskInfo& info) {
  std::lock_guard lock(mu_);
  if (!info.task_id.empty()) {
    if (auto it = by_id_.find(info.task_id); it != by_id_.end()) {
      TaskLimiter* t = it->second;
      // All handles of a task share one limiter, so the latest caller's information applies to the
      // earlier holders too.
      ++t->shares_;
      t->info_ = info;
      t->own_->SetRate(std::max<int64_t>(info.limit, 0));
      RebuildLocked(*t);
      return TaskLimiterHandle(shared_from_this(), t);
    }
  }
  TaskLimiter* t = tasks_.emplace_back(new TaskLimiter(*this, info)).get();
  t->shares_ = 1;
  // Gives the limiter its first chain before any handle exists; WaitN dereferences the chain
  // without a null check.
  RebuildLocked(*t);
  if (!info.task_id.empty()) by_id_[info.task_id] = t;
  return TaskLimiterHandle(shared_from_this(), t);
}

void Manager::Release(TaskLimiter* t) {
  // Declared before the lock, so its destructor runs after the unlock; it also keeps the limiter
  // alive for the SetRate at the end.
  std::unique_ptr<TaskLimiter> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  if (--t->shares_ > 0) return;
  if (auto it = by_id_.find(t->id_); it != by_id_.end() && it->second == t) by_id_.erase(it);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [t](const auto& p) { return p.get() == t; });
  gone = std::move(*it);
  tasks_.erase(it);
  t->own_->SetRate(0);
}

UploadLimiterHandle Manager::NewUploadLimiter(const std::string& task_id, int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  std::lock_guard lock(mu_);
  if (!task_id.empty()) {
    if (auto it = uploads_.find(task_id); it != uploads_.end()) {
      UploadLimiter* u = it->second;
      ++u->shares_;
      // An upload limiter's links are fixed, so its own bucket's rate is all there is to update.
      u->own_->SetRate(limit);
      return UploadLimiterHandle(shared_from_this(), u);
    }
  }
  UploadLimiter* u = upload_limiters_.emplace_back(new UploadLimiter(*this, task_id, limit)).get();
  u->shares_ = 1;
  if (!task_id.empty()) uploads_[task_id] = u;
  return UploadLimiterHandle(shared_from_this(), u);
}

void Manager::Release(UploadLimiter* u) {
  std::unique_ptr<UploadLimiter> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  if (--u->shares_ > 0) return;
  if (auto it = uploads_.find(u->id_); it != uploads_.end() && it->second == u) uploads_.erase(it);
  auto it = std::find_if(upload_limiters_.begin(), upload_limiters_.end(),
                         [u](const auto& p) { return p.get() == u; });
  gone = std::move(*it);
  upload_limiters_.erase(it);
  u->own_->SetRate(0);
}

// ---- TaskLimiter ----

TaskLimiter::TaskLimiter(Manager& m, TaskInfo info)
    : m_(m),
      id_(info.task_id),
      own_(NewBucket(std::max<int64_t>(info.limit, 0), 0, m_.clock_)),
      meter_(m_.clock_),
      info_(std::move(info)) {}

core::Result<void> TaskLimiter::WaitN(const core::Context& ctx, int64_t n) {
  if (n <= 0) return {};
  // Holding this copy keeps the chain's buckets and flows alive even when a rebuild replaces it
  // during the wait.
  const std::shared_ptr<const Chain> chain = chain_.load();
  for (const Link& link : chain->links) {
    if (auto r = link.f->WaitN(ctx, n); !r) return r;
  }
  // Metered only after every bucket granted, so a failed wait counts nothing; one clock reading
  // puts the bytes at the same instant in both meters.
  const auto now = m_.clock_.Steady();
  meter_.AddAt(n, now);
  m_.down_.AddAt(n, now);
  return {};
}

void TaskLimiter::Update(const TaskInfo& info) {
  std::lock_guard lock(m_.mu_);
  info_ = info;
  // The id stays whatever info carries: by_id_ is keyed by it, and Release looks it up there.
  info_.task_id = id_;
  own_->SetRate(std::max<int64_t>(info.limit, 0));
  m_.RebuildLocked(*this);
}

std::vector<TaskLimiter::Link> TaskLimiter::Links() const { return chain_.load()->links; }

// ---- UploadLimiter ----

UploadLimiter::UploadLimiter(Manager& m, std::string id, int64_t limit)
    : m_(m), id_(std::move(id)), own_(NewBucket(limit, 0, m_.clock_)) {
  // Uploads carry weight 1 whatever the task's priority, so backlogged tasks share the two common
  // buckets equally.
  for (const auto& b : {own_, m_.torrent_up_, m_.global_up_}) links_.push_back({b, b->NewFlow(1)});
}

core::Result<void> UploadLimiter::WaitN(const core::Context& ctx, int64_t n) {
  if (n <= 0) return {};
  for (const auto& link : links_) {
    if (auto r = link.f->WaitN(ctx, n); !r) return r;
  }
  m_.up_.Add(n);
  return {};
}

// Needs no manager lock: own_ never changes, and SetRate takes the bucket's lock itself.
void UploadLimiter::SetLimit(int64_t limit) { own_->SetRate(std::max<int64_t>(limit, 0)); }

}  // namespace dovrik::bandwidth
