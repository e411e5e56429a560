/*
 * Feeds one loop thread through a shared inbox: timer callbacks, the settings and event forwarding
 * threads and wake requests each post there under the inbox lock. The loop takes one cause at a
 * time and turns it into a new snapshot, handled events, a new subscription or an evaluation pass.
 * A pass runs schedules, off-peak windows, quotas, the metered policy and power actions in that
 * order under op_mu_, then arms the timer for the earliest time they asked for. Passes are held
 * back until the engine sends statistics or 30 seconds go by. Close cancels the loop's context and
 * joins the threads before it saves the cursors.
 */
#include "automation/service.h"

#include <algorithm>

#include "automation/internal/persist.h"
#include "automation/messages.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::automation {
namespace {

constexpr int64_t kEventBuffer = 512;
constexpr int kDrainLimit = 512;
constexpr core::Duration kStoreDeadline = std::chrono::seconds(10);
constexpr core::Duration kResubscribeDelay = std::chrono::seconds(1);
// Floor for a pass that is already due again: a next time at or before the start would otherwise
// give a zero or negative wait and make the loop spin.
constexpr core::Duration kMinWait = std::chrono::milliseconds(10);
constexpr core::Duration kMaxWait = std::chrono::seconds(30);

// The metered flag of a "network" event's data, when it carries one.
std::optional<bool> MeteredOf(const core::Event& event) {
  // Missing data, data that is not an object and a flag that is not a boolean all give nullopt, so
  // the caller keeps the last detected value instead of reading them as "not metered".
  if (!event.data || !event.data->is_object()) return std::nullopt;
  auto it = event.data->find("metered");
  if (it == event.data->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// Checks the two required pointers before constructing, because the constructor already reads the
// settings through one of them.
core::Result<std::unique_ptr<Service>> Service::New(Options options) {
  if (options.manager == nullptr) {
    return core::Fail(core::Error::New("automation: Options.Manager is required"));
  }
  if (options.settings == nullptr) {
    return core::Fail(core::Error::New("automation: Options.Settings is required"));
  }
  return std::unique_ptr<Service>(new Service(std::move(options)));
}

Service::Service(Options options)
    : opts_(std::move(options)),
      m_(opts_.manager),
      cfg_(opts_.settings),
      kv_(opts_.store),
      log_(opts_.logger ? *opts_.logger : core::DefaultLogger()),
      clock_(opts_.clock ? opts_.clock : &core::SystemClock()),
      loc_(opts_.location ? *opts_.location : platform::LocalZone()) {
  if (kv_ == nullptr) {
    own_kv_ = std::make_unique<MemKV>();
    kv_ = own_kv_.get();
  }
  // Publishes a first snapshot before New returns, so methods that dereference snapshot() work
  // even before Start.
  setSettings(cfg_->Get());
  // The timer callbacks capture the inbox by shared pointer rather than the service, so the flags
  // and mutex they touch live as long as the callbacks do.
  auto inbox = inbox_;
  timer_ = clock_->Timers().NewTimer([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->timer_fired = true;
    inbox->cv.notify_all();
  });
  resubscribe_timer_ = clock_->Timers().NewTimer([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->resubscribe_fired = true;
    inbox->cv.notify_all();
  });
}

Service::~Service() { (void)Close(); }

void Service::setSettings(const core::Settings& settings) {
  auto next = std::make_shared<const Snapshot>(
      Snapshot{.settings = settings, .rules = compileRules(settings.organize.rules, log_)});
  // Settings and compiled rules are swapped as one object, so a reader never pairs new settings
  // with old rules. The previous snapshot is kept to detect the change from unarmed to armed
  // below; saving settings that were already armed does not arm again.
  std::shared_ptr<const Snapshot> previous = snap_.exchange(next);
  // Raised after the exchange, so a watcher that sees the flag loads the new snapshot and not the
  // old one.
  reconf_.store(true);
  // The first snapshot never arms.
  if (previous && !AllCompleteArmed(previous->settings.automation.power) &&
      AllCompleteArmed(next->settings.automation.power)) {
    armPower();
  }
}

std::string Service::lang() const {
  return langFromSettings(snapshot()->settings.general.language);
}

core::Result<void> Service::Start(const core::Context& ctx) {
  // Held until every thread is started, so a concurrent Close either runs first and makes this
  // fail, or waits and then finds the threads to join.
  std::lock_guard life(life_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  if (started_) return core::Fail(core::Error::New("automation: already started"));
  started_ = true;
  auto [bg, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;

  // Subscribing comes before reading the settings and the engine's statistics below. A change made
  // in between is then seen in the read, in the channel or in both, but is not lost.
  settings_sub_ = cfg_->Subscribe();
  core::Subscription events = m_->Events().Subscribe(kEventBuffer);
  setSettings(cfg_->Get());
  restore(bg);

  // The first firing is the fallback for an engine that sends no statistics: the loop then starts
  // evaluating anyway.
  rearm(timer_, &Inbox::timer_fired, clock_->Steady() + engine_wait_);
  // Each new value overwrites one the loop has not taken yet, so a burst of changes costs the loop
  // one update with the latest settings.
  settings_forwarder_ = std::thread([ch = settings_sub_.channel, bg, inbox = inbox_] {
    while (auto s = ch->Receive(bg)) {
      std::lock_guard lock(inbox->mu);
      inbox->settings = std::move(*s);
      inbox->cv.notify_all();
    }
    std::lock_guard lock(inbox->mu);
    inbox->settings_closed = true;
    inbox->cv.notify_all();
  });
  subscribeEvents(bg, std::move(events));
  loop_thread_ = std::thread([this, bg] { loop(bg); });
  startWatcher(bg);
  return {};
}

core::Result<void> Service::Close() {
  core::CancelFunc cancel;
  bool started;
  {
    std::lock_guard life(life_mu_);
    if (closed_) return {};
    closed_ = true;
    cancel = std::move(cancel_);
    started = started_;
  }
  // Cancelling wakes the loop, which joins both forwarders itself before it returns. The lock is
  // already released here, so the joins do not block other users of life_mu_.
  if (cancel) cancel();
  if (loop_thread_.joinable()) loop_thread_.join();
  stopWatcher();
  // This join is why Options.quit must not wait for Close: each would wait for the other.
  if (quit_thread_.joinable()) quit_thread_.join();
  // Runs after the loop has ended, so no later pass can move the cursors once they are saved.
  if (started) saveCursors();
  return {};
}

void Service::subscribeEvents(const core::Context& ctx, core::Subscription sub) {
  events_ = std::move(sub);
  forwarder_ = std::thread([queue = events_.events, ctx, inbox = inbox_] {
    // Hands one event at a time to the loop, which drains the rest of the queue itself; the bus
    // therefore sees a subscriber that is as far behind as the loop really is.
    for (;;) {
      std::optional<core::EventPtr> event = queue->Receive(ctx);
      std::unique_lock lock(inbox->mu);
      if (!event) {
        // An end caused by cancellation is not reported as a lost subscription, which keeps
        // shutdown from looking like a drop by the engine.
        if (!ctx.IsDone()) inbox->events_closed = true;
        inbox->cv.notify_all();
        return;
      }
      inbox->event = std::move(*event);
      inbox->cv.notify_all();
      // The slot stays full while the loop drains the queue, so only one thread receives at a time
      // and events keep their order.
      inbox->cv.wait(lock, [&] { return inbox->event == nullptr || inbox->done; });
      if (inbox->done) return;
    }
  });
}

void Service::joinForwarder() {
  // Joined before taking the lock, since the forwarder needs the same lock to finish. The flag is
  // cleared afterwards so that the old subscription's end is not taken for the new one's.
  if (forwarder_.joinable()) forwarder_.join();
  std::lock_guard lock(inbox_->mu);
  inbox_->events_closed = false;
}

void Service::rearm(core::TimerService::Timer& timer, bool Inbox::*fired,
                    core::TimerService::TimePoint at) {
  // Must run without the inbox lock: the callback takes that lock, so waiting for it while holding
  // the lock would deadlock. Clearing the flag only after the stop also discards a firing that was
  // just posted.
  timer.StopAndWait();
  {
    std::lock_guard lock(inbox_->mu);
    (*inbox_).*fired = false;
  }
  timer.ResetAt(at);
}

void Service::postWake() {
  std::lock_guard lock(inbox_->mu);
  // A flag and not a count: several wakes before the loop gets to them lead to one pass.
  inbox_->wake = true;
  inbox_->cv.notify_all();
}

void Service::runPass(const core::Context& ctx) {
  // Measured from the pass's start, so time that moves during the pass shortens the wait instead
  // of postponing the next pass.
  const auto steady = clock_->Steady();
  const core::Time start = clock_->Now();
  core::Time next = step(ctx);
  // With a start at 12:00:00 and a next time of 12:00:20, the wait is 20 s from the steady start;
  // if the pass itself took 3 s, the timer fires 17 s after it ended.
  core::Duration wait = std::clamp<core::Duration>(next - start, kMinWait, kMaxWait);
  rearm(timer_, &Inbox::timer_fired, steady + wait);
}

void Service::loop(core::Context ctx) {
  auto inbox = inbox_;
  auto done = ctx.OnDone([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->done = true;
    inbox->cv.notify_all();
  });
  bool gate = false;       // evaluations run once the engine is known to run
  bool delivered = false;  // the current subscription has given an event
  bool listening = true;   // the current subscription is open
  for (;;) {
    std::optional<core::Settings> settings;
    core::EventPtr event;
    bool closed = false, resubscribe = false, wake = false, timer = false;
    {
      std::unique_lock lock(inbox->mu);
      inbox->cv.wait(lock, [&] {
        // Event flags count only while listening. After a drop the old forwarder may still raise
        // events_closed, which would otherwise wake the loop again and again until the new
        // subscription. Causes not taken in this round stay set for the next one.
        return inbox->done || inbox->settings || inbox->settings_closed ||
               (listening && (inbox->event || inbox->events_closed)) || inbox->resubscribe_fired ||
               inbox->wake || inbox->timer_fired;
      });
      if (inbox->done) break;
      if (inbox->settings) {
        settings = std::move(inbox->settings);
        inbox->settings.reset();
      } else if (inbox->settings_closed) {
        inbox->settings_closed = false;  // the forwarder has ended: nothing more comes
      } else if (listening && inbox->event) {
        // The inbox slot is deliberately not cleared here; that happens after the drain and is
        // what releases the forwarder.
        event = inbox->event;
      } else if (listening && inbox->events_closed) {
        inbox->events_closed = false;
        closed = true;
      } else if (inbox->resubscribe_fired) {
        inbox->resubscribe_fired = false;
        resubscribe = true;
      } else if (inbox->wake) {
        inbox->wake = false;
        wake = true;
      } else {
        inbox->timer_fired = false;
        timer = true;
      }
    }
    auto drop = [&] {
      log_.Warn("automation: event subscription dropped by the engine, subscribing again");
      listening = false;
      rearm(resubscribe_timer_, &Inbox::resubscribe_fired, clock_->Steady() + kResubscribeDelay);
    };

    if (settings) {
      setSettings(*settings);
      if (gate) runPass(ctx);
    } else if (event) {
      bool opens = !gate && event->type == core::kEventStats;
      bool power = handleEvent(ctx, *event);
      if (opens) gate = true;
      bool ended = false;
      // Bounds one round to the first event plus 512 more, so a steady stream cannot keep the loop
      // from looking at cancellation and new settings.
      for (int i = 0; i < kDrainLimit; ++i) {
        std::optional<core::EventPtr> more = events_.events->TryReceive();
        if (!more) {
          ended = events_.events->IsClosed() && events_.events->Size() == 0;
          break;
        }
        // handleEvent stands on the left of the || so that it runs for every event, even once
        // power is already true.
        power = handleEvent(ctx, **more) || power;
      }
      {
        std::lock_guard lock(inbox->mu);
        inbox->event = nullptr;
        inbox->cv.notify_all();
      }
      if (ended) drop();
      // Checked once per batch, after all its events have been applied, rather than once per
      // event.
      if (power && gate) checkPower(ctx);
      delivered = true;
      if (opens) {
        log_.Debug("automation: the engine runs, evaluations start");
        runPass(ctx);
      }
    } else if (closed) {
      // A subscription that closes before giving any event is retried without the warning, so an
      // engine that keeps refusing does not fill the log every second.
      if (delivered) {
        drop();
      } else {
        listening = false;
        rearm(resubscribe_timer_, &Inbox::resubscribe_fired, clock_->Steady() + kResubscribeDelay);
      }
    } else if (resubscribe) {
      // Cancelling first makes the old forwarder's receive end; it must be joined before
      // subscribeEvents assigns a new thread, since assigning over a joinable std::thread
      // terminates the process.
      if (events_.cancel) events_.cancel();
      joinForwarder();
      subscribeEvents(ctx, m_->Events().Subscribe(kEventBuffer));
      listening = true;
      delivered = false;
      if (gate) {
        // Events sent between the two subscriptions are gone, so the current state is read from
        // the engine instead.
        resync(ctx);
        runPass(ctx);
      }
    } else if (wake) {
      if (gate) runPass(ctx);
    } else if (timer) {
      if (!gate) {
        log_.Info("automation: no statistics from the engine yet, evaluations start anyway");
        gate = true;
      }
      runPass(ctx);
    }
  }
  if (events_.cancel) events_.cancel();
  timer_.StopAndWait();
  resubscribe_timer_.StopAndWait();
  if (settings_sub_.cancel) settings_sub_.cancel();
  if (forwarder_.joinable()) forwarder_.join();
  if (settings_forwarder_.joinable()) settings_forwarder_.join();
}

// Returns whether the event may have changed the conditions for a power action; the loop then
// calls checkPower for the batch.
bool Service::handleEvent(const core::Context& ctx, const core::Event& event) {
  const std::string_view type = event.type;
  if (type == core::kEventStats) {
    if (event.stats) {
      bool changed;
      {
        std::lock_guard lock(mu_);
        changed = metered_.detected != event.stats->metered;
        metered_.detected = event.stats->metered;
      }
      if (changed) applyMetered();
    }
    // quotaDue is asked before taking op_mu_, so most statistics events need not wait for an
    // evaluation in progress, such as a schedule run on request.
    if (quotaDue()) {
      std::lock_guard op(op_mu_);
      runQuota(ctx, clock_->Now(), false);
    }
    return powerArmed();
  }
  if (type == core::kEventNetwork) {
    if (auto metered = MeteredOf(event)) {
      {
        std::lock_guard lock(mu_);
        metered_.detected = *metered;
      }
      applyMetered();
    }
    return false;
  }
  if (type == core::kEventTaskAdded) {
    cancelPowerFor("task_added");
    return true;
  }
  if (type == core::kEventTaskCompleted) {
    if (event.task) noteCompleted(*event.task);
    return true;
  }
  if (type == core::kEventTaskFailed || type == core::kEventTaskRemoved ||
      type == core::kEventTaskUpdated) {
    return powerArmed();
  }
  return false;
}

core::Time Service::step(const core::Context& ctx) {
  std::lock_guard op(op_mu_);
  const core::Time now = clock_->Now();
  core::Time next = now + std::chrono::seconds(30);
  // Keeps the earliest time and ignores nullopt. With schedules due in 12 s and a quota check in
  // 45 s, next goes from 30 s to 12 s and stays there.
  auto lower = [&](std::optional<core::Time> t) {
    if (t && *t < next) next = *t;
  };
  lower(runSchedules(ctx, now));
  lower(runOffPeak(now));
  lower(runQuota(ctx, now, false));
  applyMetered();
  lower(powerTick(ctx, now));
  return next;
}

void Service::restore(const core::Context& ctx) {
  std::lock_guard op(op_mu_);
  restoreSchedules(ctx, clock_->Now());
  restoreOffPeak();
  restoreQuota();
  // The engine is asked before mu_ is taken. The flag is only recorded here; the first pass
  // applies it.
  core::GlobalStats stats = m_->Stats();
  std::lock_guard lock(mu_);
  metered_.detected = stats.metered;
}

void Service::resync(const core::Context& ctx) {
  core::GlobalStats stats = m_->Stats();
  {
    std::lock_guard lock(mu_);
    metered_.detected = stats.metered;
  }
  applyMetered();
  checkPower(ctx);
}

void Service::warnState(std::string_view message, std::string_view key, const core::Error& err) {
  log_.Warn(message, {TextAttr("key", key), TextAttr("error", err.Message())});
}

std::optional<core::Json> Service::loadValue(std::string_view key) {
  // Built on the background context and not the loop's, so the store can still be reached after
  // Close has cancelled the loop.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreDeadline);
  auto stored = kv_->GetKV(ctx, key);
  cancel();
  if (!stored) {
    warnState("automation: cannot read state", key, stored.error());
    return std::nullopt;
  }
  if (!*stored || (*stored)->empty()) return std::nullopt;
  const core::Bytes& bytes = **stored;
  auto parsed =
      core::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) {
    warnState("automation: ignoring unreadable state", key, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void Service::saveValue(std::string_view key, const core::Json* value) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreDeadline);
  if (value == nullptr) {
    if (auto r = kv_->DeleteKV(ctx, key); !r) {
      warnState("automation: cannot delete state", key, r.error());
    }
    cancel();
    return;
  }
  std::string text;
  try {
    // When encoding throws, nothing is written and the value stored earlier stays in place.
    text = value->dump();
  } catch (const std::exception& e) {
    cancel();
    warnState("automation: cannot encode state", key, core::Error::New(e.what()));
    return;
  }
  if (auto r = kv_->SetKV(ctx, key, core::Bytes(text.begin(), text.end())); !r) {
    warnState("automation: cannot save state", key, r.error());
  }
  cancel();
}

// True only when the engine accepted the change; false covers both an absent holder and a refusal,
// so a caller can tell that no hold was changed.
bool Service::setHold(core::WaitReason reason, bool on) {
  core::Holder* holder = opts_.holds;
  if (holder == nullptr) return false;
  if (auto r = holder->SetHold(reason, on); !r) {
    log_.Warn("automation: cannot change the hold",
              {TextAttr("reason", core::ToString(reason)), core::Attr("active", core::Value(on)),
               TextAttr("error", r.error().Message())});
    return false;
  }
  return true;
}

void Service::setQueueHold(const std::string& queue_id, bool on) {
  core::Holder* holder = opts_.holds;
  if (holder == nullptr) return;
  if (auto r = holder->SetQueueHold(queue_id, core::WaitReason::kSchedule, on); !r) {
    log_.Warn("automation: cannot change the off-peak hold",
              {TextAttr("queue", queue_id), core::Attr("active", core::Value(on)),
               TextAttr("error", r.error().Message())});
  }
}

}  // namespace dovrik::automation
