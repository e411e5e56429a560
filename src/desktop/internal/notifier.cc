#include "desktop/internal/notifier.h"

#include <algorithm>
#include <utility>

#include "desktop/internal/desktop_info.h"
#include "platform/notifications.h"

namespace dovrik::desktop {

core::Result<void> NativeNotify(const ToastText& toast, bool sound) {
  auto shown = platform::ShowToast({.app_name = std::string(kAppName),
                                    .icon = std::string(kIconName),
                                    .desktop_entry = std::string(kIconName),
                                    .title = toast.title,
                                    .body = toast.body,
                                    .sound = sound});
  if (!shown) return core::Fail(shown.error());
  return {};
}

Notifier::Notifier(NotifierOptions options)
    : bus_(options.events),
      settings_(std::move(options.settings)),
      paths_(std::move(options.paths)),
      log_((options.logger ? *options.logger : core::DefaultLogger())
               .With({core::Attr("component", "notifier")})),
      notify_(options.notify ? std::move(options.notify) : NotifyFunc(NativeNotify)),
      clock_(options.clock ? options.clock : &core::SystemClock()),
      desktop_running_(std::move(options.desktop_running)),
      interval_(options.interval),
      resubscribe_(options.resubscribe),
      stop_wait_(options.stop_wait),
      event_buffer_(options.event_buffer) {
  if (!desktop_running_) desktop_running_ = [paths = paths_] { return DesktopRunning(paths); };
  flush_timer_ = clock_->Timers().NewTimer(WakeWith(&Wake::flush));
  resubscribe_timer_ = clock_->Timers().NewTimer(WakeWith(&Wake::resubscribe));
}

std::function<void()> Notifier::WakeWith(std::atomic<bool> Wake::*flag) {
  return [wake = wake_, flag] {
    ((*wake).*flag).store(true);
    std::lock_guard lock(wake->mu);
    if (wake->interrupt) wake->interrupt();
  };
}

Notifier::~Notifier() {
  (void)Close();
  // A native call that outlived Close's wait: its context has ended, so the worker stops with it.
  if (worker_thread_.joinable()) worker_thread_.join();
}

void Notifier::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_ || closed_ || bus_ == nullptr) return;
  started_ = true;
  core::Subscription sub = bus_->SubscribeTo(event_buffer_, NoticeEventTypes());
  auto [run, cancel] = core::WithCancel(ctx);
  cancel_ = cancel;
  loop_thread_ = std::thread([this, run, sub = std::move(sub)]() mutable { loop(run, sub); });
  worker_thread_ = std::thread([this, run] {
    work(run);
    worker_done_.second();
  });
}

core::Result<void> Notifier::Close() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    cancel = std::move(cancel_);
    if (!started_) return {};
  }
  cancel();
  if (loop_thread_.joinable()) loop_thread_.join();
  // Sleep is false when the worker ended first.
  if (clock_->Sleep(worker_done_.first, stop_wait_)) {
    log_.Warn("a native notification call is still running at shutdown");
    return {};
  }
  if (worker_thread_.joinable()) worker_thread_.join();
  return {};
}

core::NotificationSettings Notifier::NotificationSettings() const {
  if (!settings_) return {};
  std::shared_ptr<const core::Settings> s = settings_();
  return s ? s->general.notifications : core::NotificationSettings{};
}

void Notifier::loop(core::Context ctx, core::Subscription sub) {
  bool listening = true;               // sub is open
  bool delivered = false;              // sub has given an event
  std::optional<core::EventPtr> held;  // taken while waiting, handled after the timers
  for (;;) {
    if (ctx.IsDone()) break;
    // Timers first, so that a flush due before the next event is taken happens before it.
    if (wake_->flush.exchange(false)) {
      flush();
      continue;
    }
    if (wake_->resubscribe.exchange(false)) {
      sub.cancel();
      sub = bus_->SubscribeTo(event_buffer_, NoticeEventTypes());
      listening = true;
      delivered = false;
      continue;
    }
    if (listening) {
      std::optional<core::EventPtr> event = std::exchange(held, std::nullopt);
      if (!event) event = sub.events->TryReceive();
      if (event) {
        delivered = true;
        handle(**event);
        handled_.fetch_add(1);
        continue;
      }
      // Closed with nothing left: cut off by the bus for falling behind, or the bus has closed
      // (the engine closes it at shutdown, before the features), which is not worth a warning.
      if (sub.events->IsClosed() && sub.events->Size() == 0) {
        listening = false;
        resubscribe_timer_.ResetAt(clock_->Steady() + resubscribe_);
        if (delivered && !BusClosed()) {
          log_.Warn("event subscription dropped by the engine, subscribing again");
        }
        continue;
      }
    }
    held = wait(ctx, listening ? sub.events.get() : nullptr);
  }
  flush_timer_.StopAndWait();
  resubscribe_timer_.StopAndWait();
  sub.cancel();
}

bool Notifier::BusClosed() {
  // A closed bus hands out closed queues. The probe's room keeps a burst from cutting it off
  // before it is looked at.
  core::Subscription probe = bus_->Subscribe(event_buffer_);
  const bool closed = probe.events->IsClosed();
  probe.cancel();
  return closed;
}

std::optional<core::EventPtr> Notifier::wait(const core::Context& ctx, core::EventQueue* events) {
  auto [waiting, interrupt] = core::WithCancel(ctx);
  {
    std::lock_guard lock(wake_->mu);
    wake_->interrupt = interrupt;
  }
  std::optional<core::EventPtr> event;
  // A timer that fired before the interrupt was in place has only set its flag.
  if (!wake_->flush.load() && !wake_->resubscribe.load()) {
    if (events == nullptr) {
      waiting.Wait();
    } else {
      event = events->Receive(waiting);
    }
  }
  {
    std::lock_guard lock(wake_->mu);
    wake_->interrupt = nullptr;
  }
  interrupt();
  return event;
}

void Notifier::handle(const core::Event& event) {
  const core::Time now = clock_->Now();
  if (recent_.IsMirror(event, now)) return;
  recent_.Remember(event, now);
  std::optional<Notice> notice = Classify(event, NotificationSettings());
  if (!notice) return;
  const bool was_empty = pending_.Empty();
  if (was_empty && (!last_shown_ || now - *last_shown_ >= interval_)) {
    last_shown_ = now;
    show({std::move(notice->title), std::move(notice->body)}, NotificationSettings().sound);
    return;
  }
  pending_.Add(std::move(*notice));
  if (!was_empty) return;
  // last_shown_ is set: an empty batch with no toast yet was shown above.
  core::Duration due = std::max(*last_shown_ + interval_ - now, core::Duration::zero());
  flush_timer_.ResetAt(clock_->Steady() + due);
}

void Notifier::flush() {
  if (pending_.Empty()) return;
  ToastText toast = pending_.Message();
  pending_.Clear();
  last_shown_ = clock_->Now();
  show(std::move(toast), NotificationSettings().sound);
}

void Notifier::show(ToastText toast, bool sound) {
  if (queue_.TrySend({std::move(toast.title), std::move(toast.body), sound})) return;
  const uint64_t dropped = dropped_.fetch_add(1) + 1;
  log_.Debug("native notification dropped: the notification service is busy",
             {core::Attr("dropped", core::Value(static_cast<int64_t>(dropped)))});
}

void Notifier::work(core::Context ctx) {
  while (std::optional<NativeCall> call = queue_.Receive(ctx)) {
    if (ctx.IsDone()) return;
    deliver(*call);
  }
}

void Notifier::deliver(const NativeCall& call) {
  if (desktop_running_()) {
    log_.Debug("the desktop application runs: the toast is left to it");
    return;
  }
  if (auto r = notify_({call.title, call.body}, call.sound); !r) {
    log_.Debug("native notification failed",
               {core::Attr("r.error()", core::Value(r.error().Message()))});
  }
}

}  // namespace dovrik::desktop
