// The desktop notifier: follows the engine's event bus and shows desktop toasts for completed,
// failed and added downloads and for the notifications other parts of the daemon publish, as far
// as the notification settings allow. At most one toast every interval (2 s): what arrives in
// between is gathered into one summary toast. The engine's own notification that repeats a task
// event just seen is not shown again, and nothing is shown while the desktop application runs,
// since it shows its own.
//
// Two threads: the event loop (handle, flush, show; it owns the batch, the recent task events and
// the time of the last toast, so they need no lock) and the worker, which makes the native calls
// one at a time. A queue of 8 calls is their only link, and the loop never waits on it: a hanging
// native call fills the queue and later toasts are dropped, while the loop keeps draining its
// subscription. Start and Close may be called from any thread; mu_ guards the lifecycle only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/paths.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/settings.h"
#include "desktop/internal/notices.h"

namespace dovrik::desktop {

// The notifier's subscription. Room for a burst of ten thousand events (a batch add, a queue of
// small files finishing) even while the loop is off the processor: a subscriber that falls a full
// queue behind is cut off by the bus and loses what was published until it subscribes again.
// The queue holds only pointers to events that exist anyway, and only while the loop is behind.
inline constexpr int64_t kNotifierEventBuffer = 16'384;
// Calls waiting for the worker.
inline constexpr size_t kNotifierQueue = 8;

// The native call: shows one toast, with the desktop's sound or silently.
using NotifyFunc = std::function<core::Result<void>(const ToastText& toast, bool sound)>;

struct NotifierOptions {
  // The bus followed; null: Start does nothing.
  core::EventBus* events = nullptr;
  // The current settings; null or a null snapshot: the defaults.
  std::function<std::shared_ptr<const core::Settings>()> settings;
  config::Paths paths;
  // "component" = "notifier" is added; none: the process's default logger.
  std::optional<core::Logger> logger;

  // Seams, each with the daemon's value by default.
  NotifyFunc notify;                      // null: NativeNotify
  const core::Clock* clock = nullptr;     // null: the system clock; drives every timer and wait
  std::function<bool()> desktop_running;  // null: DesktopRunning(paths)
  core::Duration interval = std::chrono::seconds(2);
  core::Duration resubscribe = std::chrono::seconds(1);
  core::Duration stop_wait = std::chrono::seconds(10);
  int64_t event_buffer = kNotifierEventBuffer;
};

// The toast over the session bus's notification service, as application "Dovrik", without icon;
// the sound flag picks the instant-message sound, otherwise the toast is silent.
core::Result<void> NativeNotify(const ToastText& toast, bool sound);

class Notifier {
 public:
  explicit Notifier(NotifierOptions options);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Subscribes and starts both threads under a child of ctx. Does nothing when already started,
  // after Close, or without a bus.
  void Start(const core::Context& ctx);
  // Stops the loop (a batch still gathering is discarded, queued calls are not shown) and waits
  // up to stop_wait for a native call in progress, then returns anyway with a warning. Never
  // fails; a second call, or one before Start, returns at once.
  core::Result<void> Close();

  // Events the loop is done with, mirrors and events that show nothing included.
  uint64_t Handled() const { return handled_.load(); }
  // Toasts dropped so far because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct NativeCall {
    std::string title;
    std::string body;
    bool sound = false;
  };
  // What the timers tell the loop. A timer sets its flag, then ends the loop's current wait.
  struct Wake {
    std::atomic<bool> flush{false};
    std::atomic<bool> resubscribe{false};
    std::mutex mu;  // guards interrupt
    core::CancelFunc interrupt;
  };

  // A timer's callback: sets flag, then ends the loop's current wait.
  std::function<void()> WakeWith(std::atomic<bool> Wake::*flag);
  core::NotificationSettings NotificationSettings() const;
  void loop(core::Context ctx, core::Subscription sub);
  // Waits for the next event of events (null: for a timer only); none when a timer fired, the
  // context ended or events was closed and drained.
  std::optional<core::EventPtr> wait(const core::Context& ctx, core::EventQueue* events);
  // Whether the bus has closed, rather than cut the loop off.
  bool BusClosed();
  void handle(const core::Event& event);
  void flush();
  void show(ToastText toast, bool sound);
  void work(core::Context ctx);
  void deliver(const NativeCall& call);

  // Set at construction.
  core::EventBus* bus_;
  std::function<std::shared_ptr<const core::Settings>()> settings_;
  config::Paths paths_;
  core::Logger log_;
  NotifyFunc notify_;
  const core::Clock* clock_;
  std::function<bool()> desktop_running_;
  core::Duration interval_;
  core::Duration resubscribe_;
  core::Duration stop_wait_;
  int64_t event_buffer_;

  std::mutex mu_;  // guards started_, closed_, cancel_
  bool started_ = false;
  bool closed_ = false;
  core::CancelFunc cancel_;

  std::thread loop_thread_;
  std::thread worker_thread_;
  // Ends when the worker has returned, so that Close can wait for it on the clock.
  std::pair<core::Context, core::CancelFunc> worker_done_ =
      core::WithCancel(core::Context::Background());
  core::Channel<NativeCall> queue_{kNotifierQueue};
  std::atomic<uint64_t> handled_{0};
  std::atomic<uint64_t> dropped_{0};

  // The event loop's own.
  std::optional<core::Time> last_shown_;
  Batch pending_;
  RecentTasks recent_;

  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  // Last: their callbacks use wake_, and dropping them waits for a running callback.
  core::TimerService::Timer flush_timer_;
  core::TimerService::Timer resubscribe_timer_;
};

}  // namespace dovrik::desktop
