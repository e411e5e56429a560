#include "automation/internal/service.h"

#include <algorithm>

#include "automation/internal/messages.h"
#include "automation/internal/persist.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/json.h"

namespace dovrik::automation {
namespace {

constexpr int64_t kEventBuffer = 512;
constexpr int kDrainLimit = 512;
constexpr core::Duration kResubscribeDelay = std::chrono::seconds(1);
constexpr core::Duration kMinWait = std::chrono::milliseconds(10);
constexpr core::Duration kMaxWait = std::chrono::seconds(30);

// The metered flag of a "network" event's data, when it carries one.
std::optional<bool> MeteredOf(const core::Event& event) {
  if (!event.data || !event.data->is_object()) return std::nullopt;
  auto it = event.data->find("metered");
  if (it == event.data->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Events HandleEvent reads only while a power action is armed.
bool OnlyForPower(std::string_view type) {
  return type == core::kEventTaskFailed || type == core::kEventTaskRemoved ||
         type == core::kEventTaskUpdated;
}

// Subscribed to the events HandleEvent reads, so that the others do not wake the loop.
core::Subscription SubscribeHandled(core::EventBus& bus) {
  return bus.SubscribeTo(
      kEventBuffer,
      {core::kEventStats, core::kEventNetwork, core::kEventTaskAdded, core::kEventTaskCompleted,
       core::kEventTaskFailed, core::kEventTaskRemoved, core::kEventTaskUpdated});
}

}  // namespace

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
    : shared_(std::move(options)),
      rules_(shared_),
      timing_(shared_),
      power_(
          shared_, [this](const core::Settings& settings) { SetSettings(settings); },
          [this] { PostWake(); }),
      watched_(shared_),
      post_(shared_) {
  SetSettings(shared_.cfg->Get());
  auto inbox = inbox_;
  timer_ = shared_.clock->Timers().NewTimer([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->timer_fired = true;
    inbox->cv.notify_all();
  });
  resubscribe_timer_ = shared_.clock->Timers().NewTimer([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->resubscribe_fired = true;
    inbox->cv.notify_all();
  });
}

Service::~Service() { (void)Close(); }

void Service::SetSettings(const core::Settings& settings) {
  std::shared_ptr<const Snapshot> previous = shared_.SwapSettings(settings);
  watched_.Reconfigure();
  // The first snapshot never arms.
  if (previous && !AllCompleteArmed(previous->settings.automation.power) &&
      AllCompleteArmed(settings.automation.power)) {
    power_.ArmPower();
  }
}

std::string Service::SettingsLanguage() const {
  return shared_.snapshot()->settings.general.language;
}

core::Result<void> Service::RunSchedule(const core::Context& ctx, std::string_view id) {
  auto snap = shared_.snapshot();
  const auto& schedules = snap->settings.automation.schedules;
  auto it = std::find_if(schedules.begin(), schedules.end(),
                         [&](const core::Schedule& s) { return s.id == id; });
  if (it == schedules.end()) return core::Fail(core::ErrNotFound);
  core::Result<void> result;
  {
    std::lock_guard op(op_mu_);
    result = timing_.RunSchedule(ctx, shared_.clock->Now(), *it);
  }
  PostWake();
  return result;
}

core::Result<void> Service::Start(const core::Context& ctx) {
  std::lock_guard life(life_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  if (started_) return core::Fail(core::Error::New("automation: already started"));
  started_ = true;
  auto [bg, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;

  settings_sub_ = shared_.cfg->Follow(config::Hook::kAutomation);
  core::Subscription events = SubscribeHandled(shared_.manager->Status().Events());
  SetSettings(shared_.cfg->Get());
  restore(bg);

  rearm(timer_, &Inbox::timer_fired, shared_.clock->Steady() + engine_wait_);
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
  SubscribeEvents(bg, std::move(events));
  loop_thread_ = std::thread([this, bg] { loop(bg); });
  watched_.Start(bg);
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
  if (cancel) cancel();
  if (loop_thread_.joinable()) loop_thread_.join();
  watched_.Close();
  power_.Close();
  if (started) timing_.SaveCursors();
  return {};
}

void Service::SubscribeEvents(const core::Context& ctx, core::Subscription sub) {
  events_ = std::move(sub);
  forwarder_ = std::thread([this, queue = events_.events, ctx, inbox = inbox_] {
    // Hands one event at a time to the loop, which drains the rest of the queue itself; the bus
    // therefore sees a subscriber that is as far behind as the loop really is. An event the loop
    // would do nothing with does not wake it: a download sends many updates.
    for (;;) {
      std::optional<core::EventPtr> event = queue->Receive(ctx);
      if (event && !Handles(**event)) continue;
      std::unique_lock lock(inbox->mu);
      if (!event) {
        if (!ctx.IsDone()) inbox->events_closed = true;
        inbox->cv.notify_all();
        return;
      }
      inbox->event = std::move(*event);
      inbox->cv.notify_all();
      inbox->cv.wait(lock, [&] { return inbox->event == nullptr || inbox->done; });
      if (inbox->done) return;
    }
  });
}

void Service::JoinForwarder() {
  if (forwarder_.joinable()) forwarder_.join();
  std::lock_guard lock(inbox_->mu);
  inbox_->events_closed = false;
}

void Service::rearm(core::TimerService::Timer& timer, bool Inbox::*fired,
                    core::TimerService::TimePoint at) {
  timer.StopAndWait();
  {
    std::lock_guard lock(inbox_->mu);
    (*inbox_).*fired = false;
  }
  timer.ResetAt(at);
}

void Service::PostWake() {
  std::lock_guard lock(inbox_->mu);
  inbox_->wake = true;
  inbox_->cv.notify_all();
}

void Service::RunPass(const core::Context& ctx) {
  // Measured from the pass's start, so time that moves during the pass shortens the wait instead
  // of postponing the next pass.
  const auto steady = shared_.clock->Steady();
  const core::Time start = shared_.clock->Now();
  core::Time next = step(ctx);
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
      shared_.log.Warn("automation: event subscription dropped by the engine, subscribing again");
      listening = false;
      rearm(resubscribe_timer_, &Inbox::resubscribe_fired,
            shared_.clock->Steady() + kResubscribeDelay);
    };

    if (settings) {
      SetSettings(*settings);
      if (gate) RunPass(ctx);
    } else if (event) {
      bool opens = !gate && event->type == core::kEventStats;
      bool power = HandleEvent(ctx, *event);
      if (opens) gate = true;
      bool ended = false;
      for (int i = 0; i < kDrainLimit; ++i) {
        std::optional<core::EventPtr> more = events_.events->TryReceive();
        if (!more) {
          ended = events_.events->IsClosed() && events_.events->Size() == 0;
          break;
        }
        power = HandleEvent(ctx, **more) || power;
      }
      {
        std::lock_guard lock(inbox->mu);
        inbox->event = nullptr;
        inbox->cv.notify_all();
      }
      if (ended) drop();
      if (power && gate) power_.CheckPower(ctx);
      delivered = true;
      if (opens) {
        shared_.log.Debug("automation: the engine runs, evaluations start");
        RunPass(ctx);
      }
    } else if (closed) {
      if (delivered) {
        drop();
      } else {
        listening = false;
        rearm(resubscribe_timer_, &Inbox::resubscribe_fired,
              shared_.clock->Steady() + kResubscribeDelay);
      }
    } else if (resubscribe) {
      if (events_.cancel) events_.cancel();
      JoinForwarder();
      SubscribeEvents(ctx, SubscribeHandled(shared_.manager->Status().Events()));
      listening = true;
      delivered = false;
      if (gate) {
        resync(ctx);
        RunPass(ctx);
      }
    } else if (wake) {
      if (gate) RunPass(ctx);
    } else if (timer) {
      if (!gate) {
        shared_.log.Info("automation: no statistics from the engine yet, evaluations start anyway");
        gate = true;
      }
      RunPass(ctx);
    }
  }
  if (events_.cancel) events_.cancel();
  timer_.StopAndWait();
  resubscribe_timer_.StopAndWait();
  if (settings_sub_.cancel) settings_sub_.cancel();
  if (forwarder_.joinable()) forwarder_.join();
  if (settings_forwarder_.joinable()) settings_forwarder_.join();
}

bool Service::Handles(const core::Event& event) {
  return !OnlyForPower(event.type) || power_.PowerArmed();
}

bool Service::HandleEvent(const core::Context& ctx, const core::Event& event) {
  const std::string_view type = event.type;
  if (type == core::kEventStats) {
    if (event.stats && timing_.NoteMetered(event.stats->metered)) timing_.ApplyMetered();
    if (timing_.QuotaDue()) {
      std::lock_guard op(op_mu_);
      timing_.RunQuota(ctx, shared_.clock->Now(), false);
    }
    return power_.PowerArmed();
  }
  if (type == core::kEventNetwork) {
    if (auto metered = MeteredOf(event)) {
      timing_.NoteMetered(*metered);
      timing_.ApplyMetered();
    }
    return false;
  }
  if (type == core::kEventTaskAdded) {
    power_.CancelPowerFor("task_added");
    return true;
  }
  if (type == core::kEventTaskCompleted) {
    if (event.task) power_.NoteCompleted(*event.task);
    return true;
  }
  if (OnlyForPower(type)) return power_.PowerArmed();
  return false;
}

core::Time Service::step(const core::Context& ctx) {
  std::lock_guard op(op_mu_);
  const core::Time now = shared_.clock->Now();
  core::Time next = now + std::chrono::seconds(30);
  auto lower = [&](std::optional<core::Time> t) {
    if (t && *t < next) next = *t;
  };
  lower(timing_.RunSchedules(ctx, now));
  lower(timing_.RunOffPeak(now));
  lower(timing_.RunQuota(ctx, now, false));
  timing_.ApplyMetered();
  lower(power_.PowerTick(ctx, now));
  return next;
}

void Service::restore(const core::Context& ctx) {
  std::lock_guard op(op_mu_);
  timing_.RestoreSchedules(ctx, shared_.clock->Now());
  timing_.RestoreOffPeak();
  timing_.RestoreQuota();
  timing_.NoteMetered(shared_.manager->Status().Stats().metered);
}

void Service::resync(const core::Context& ctx) {
  timing_.NoteMetered(shared_.manager->Status().Stats().metered);
  timing_.ApplyMetered();
  power_.CheckPower(ctx);
}

}  // namespace dovrik::automation
