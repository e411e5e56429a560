// The notifier on the engine's real event bus with a recording native call and a fake clock: the
// two-second rule and its summaries, mirrors of the engine's own notifications, the silent
// desktop, the full queue of a hanging call, dropped subscriptions and bursts.
#include "desktop/internal/notifier.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "core/event_bus.h"
#include "support/wait.h"

namespace dovrik::desktop {
namespace {

using std::chrono::seconds;
using testsupport::WaitUntil;

constexpr auto kBound = std::chrono::seconds(60);

struct Shown {
  std::string title;
  std::string body;
  bool sound = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.title << " | " << s.body << (s.sound ? " | sound" : "") << "}";
}

// A bus that counts subscriptions and hands them to the real one.
class CountingBus final : public core::EventBus {
 public:
  explicit CountingBus(core::EventBus& bus) : bus_(bus) {}
  void Publish(core::Event event) override { bus_.Publish(std::move(event)); }
  // Counted once the subscription exists, so that a test waiting on the count may publish to it.
  core::Subscription Subscribe(int64_t buffer) override {
    core::Subscription s = bus_.Subscribe(buffer);
    ++subscribes;
    return s;
  }
  std::atomic<int> subscribes{0};

 private:
  core::EventBus& bus_;
};

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() { SetNotifications({}); }
  ~NotifierTest() override {
    Release();
    if (notifier_) (void)notifier_->Close();
  }

  Notifier& Start(NotifierOptions options = {}) {
    if (options.events == nullptr) options.events = &counting_;
    options.settings = [this] {
      if (block_settings_) {
        std::unique_lock lock(mu_);
        settings_entered_ = true;
        cv_.wait(lock, [&] { return released_; });
      }
      return settings_.load();
    };
    options.logger = logger_;
    if (!options.notify) {
      options.notify = [this](const ToastText& t, bool sound) {
        std::lock_guard lock(mu_);
        shown_.push_back({t.title, t.body, sound});
        return core::Result<void>();
      };
    }
    options.clock = &clock_;
    if (!options.desktop_running) {
      options.desktop_running = [this] {
        ++desktop_asked_;
        return desktop_.load();
      };
    }
    notifier_ = std::make_unique<Notifier>(std::move(options));
    notifier_->Start(core::Context::Background());
    return *notifier_;
  }
  void SetNotifications(core::NotificationSettings n) {
    auto s = std::make_shared<core::Settings>();
    s->general.notifications = n;
    settings_.store(s);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void Task(std::string_view type, const std::string& id) {
    bus_.Publish(
        {.type = std::string(type), .task_id = id, .task = core::Task{.id = id, .name = id}});
    ++published_;
  }
  // The engine's own notification that follows a task event.
  void EngineNotification(std::string_view level, const std::string& task_id,
                          std::string title = "") {
    bus_.Publish({.type = std::string(core::kEventNotification),
                  .task_id = task_id,
                  .notification = core::Notification{.level = std::string(level),
                                                     .title = std::move(title),
                                                     .body = "body of " + task_id,
                                                     .task_id = task_id}});
    ++published_;
  }
  // Waits until the loop is done with everything published.
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] { return notifier_->Handled() == published_; }, kBound))
        << notifier_->Handled() << " of " << published_;
  }
  void Advance(core::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.Timers().WaitIdle(kBound));
  }
  std::vector<Shown> WaitShown(size_t n) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return shown_.size() >= n;
        },
        kBound));
    std::lock_guard lock(mu_);
    return shown_;
  }
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  core::FakeClock clock_;
  core::Bus bus_{clock_};
  CountingBus counting_{bus_};
  std::atomic<std::shared_ptr<const core::Settings>> settings_;
  std::atomic<bool> desktop_{false};
  std::atomic<int> desktop_asked_{0};  // once per call the worker takes
  std::atomic<bool> block_settings_{false};
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  core::Logger logger_{core::NewJSONHandler(log_, {.level = core::Level::kDebug})};

  std::mutex mu_;  // guards shown_, settings_entered_, released_
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  bool settings_entered_ = false;
  bool released_ = false;

  uint64_t published_ = 0;
  std::unique_ptr<Notifier> notifier_;
};

TEST_F(NotifierTest, TenCompletionsInASecondGiveTheFirstThenOneSummary) {
  SetNotifications({.sound = true});
  Start();
  for (int i = 0; i < 10; ++i) Task(core::kEventTaskCompleted, "n" + std::to_string(i));
  Settle();
  EXPECT_EQ(WaitShown(1), (std::vector<Shown>{{"Download complete", "n0", true}}));
  Advance(seconds(1));
  EXPECT_EQ(WaitShown(1).size(), 1u);
  Advance(seconds(1));
  EXPECT_EQ(WaitShown(2).back(), (Shown{"9 downloads completed", "n1, n2, n3, \u2026", true}));
}

TEST_F(NotifierTest, ALongNameArrivesCutOnACharacterBoundary) {
  Start();
  std::string name = "line\nbreak " + std::string(244, 'x');  // 255 bytes
  for (int i = 0; i < 15; ++i) name += "\u6f22";              // three bytes each: 300 in all
  Task(core::kEventTaskCompleted, name);
  EXPECT_EQ(WaitShown(1).front().body, "line break " + std::string(244, 'x') + "\u2026");
}

TEST_F(NotifierTest, KindsInOneWindowAreCountedAndASingleNoticeKeepsItsText) {
  Start();
  Task(core::kEventTaskCompleted, "first");
  Task(core::kEventTaskCompleted, "a");
  Task(core::kEventTaskFailed, "b");
  Settle();
  Advance(seconds(2));
  WaitShown(2);
  // One notice held back by the two-second rule is shown as itself.
  Task(core::kEventTaskFailed, "c");
  Settle();
  Advance(seconds(2));
  EXPECT_EQ(WaitShown(3), (std::vector<Shown>{
                              {"Download complete", "first"},
                              {"Dovrik", "1 download completed, 1 download failed"},
                              {"Download failed", "c"},
                          }));
}

TEST_F(NotifierTest, TheEnginesNotificationsOfTaskEventsAreMirrors) {
  SetNotifications({.on_complete = false});
  Start();
  // Off: neither the task event nor its notification shows.
  Task(core::kEventTaskCompleted, "off");
  EngineNotification("success", "off");
  Settle();
  SetNotifications({.on_add = true});
  Task(core::kEventTaskCompleted, "a");
  EngineNotification("success", "a");
  Task(core::kEventTaskFailed, "b");
  EngineNotification("error", "b", "Download failed");
  Settle();
  Advance(seconds(2));
  // Added with the setting off: the "info" notice 30 s later repeats it, 61 s later it does not.
  SetNotifications({});
  Task(core::kEventTaskAdded, "c");
  Task(core::kEventTaskAdded, "d");
  Settle();
  Advance(seconds(30));
  EngineNotification("info", "c");
  Settle();
  Advance(seconds(31));
  EngineNotification("info", "d");
  Settle();
  EXPECT_EQ(WaitShown(3), (std::vector<Shown>{
                              {"Download complete", "a"},
                              {"Download failed", "b"},
                              {"Dovrik", "body of d"},
                          }));
}

TEST_F(NotifierTest, WhileTheDesktopApplicationRunsNothingShowsButBatchingGoesOn) {
  desktop_ = true;
  Start();
  Task(core::kEventTaskCompleted, "a");
  Task(core::kEventTaskCompleted, "b");
  Task(core::kEventTaskCompleted, "c");
  Settle();
  Advance(seconds(2));  // the summary of b and c goes to the worker, which drops it
  ASSERT_TRUE(WaitUntil([&] { return desktop_asked_ == 2; }, kBound));
  desktop_ = false;
  Advance(seconds(1));
  // One second after the silent summary: held back as if it had been shown.
  Task(core::kEventTaskCompleted, "d");
  Settle();
  Advance(seconds(1));
  EXPECT_EQ(WaitShown(1), (std::vector<Shown>{{"Download complete", "d"}}));
}

TEST_F(NotifierTest, AHangingCallFillsTheQueueAndCloseGivesUpAfterItsWait) {
  std::atomic<bool> entered{false};
  Start({.notify = [&](const ToastText&, bool) {
    entered = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return core::Result<void>();
  }});
  Task(core::kEventTaskCompleted, "hangs");
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, kBound));
  for (int i = 0; i < 12; ++i) {
    Advance(seconds(2));
    Task(core::kEventTaskCompleted, "t" + std::to_string(i));
    Settle();
  }
  EXPECT_EQ(notifier_->Dropped(), 4u);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(LogCount(fmt::format(R"("native notification dropped: the notification service )"
                                   R"(is busy","component":"notifier","dropped":{})",
                                   i)),
              1u)
        << log_->Contents();
  }

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)notifier_->Close();
    closed = true;
  });
  // Close sleeps on the clock once the loop has ended: no timer is pending then.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Sleepers() == 1; }, kBound));
  EXPECT_FALSE(closed);
  clock_.Advance(seconds(10));
  closer.join();
  EXPECT_EQ(LogCount("a native notification call is still running at shutdown"), 1u);
  Release();
  notifier_.reset();

  // Start after Close does nothing.
  const int subscribes = counting_.subscribes;
  Notifier late({.events = &counting_, .clock = &clock_});
  (void)late.Close();
  late.Start(core::Context::Background());
  EXPECT_EQ(counting_.subscribes, subscribes);
}

TEST_F(NotifierTest, ADroppedSubscriptionWarnsAndIsRenewedAfterASecond) {
  Start({.event_buffer = 4});
  block_settings_ = true;
  Task(core::kEventTaskCompleted, "a");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu_);
        return settings_entered_;
      },
      kBound));
  for (int i = 0; i < 5; ++i) Task(core::kEventTaskCompleted, "b" + std::to_string(i));
  EXPECT_EQ(bus_.Drops(), 1u);
  Release();
  published_ = 5;  // the event past the full queue is never seen
  Settle();
  ASSERT_TRUE(WaitUntil(
      [&] { return LogCount("event subscription dropped by the engine, subscribing again") == 1; },
      kBound))
      << log_->Contents();
  EXPECT_EQ(counting_.subscribes, 2);  // the first and the look whether the bus has closed
  Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return counting_.subscribes == 3; }, kBound));
  Task(core::kEventTaskCompleted, "c");
  Settle();
}

TEST_F(NotifierTest, AClosedBusIsAskedAgainEverySecondWithoutWarnings) {
  // Closed after an event came, as the engine closes it at shutdown.
  Start();
  Task(core::kEventTaskCompleted, "a");
  Settle();
  bus_.Close();
  ASSERT_TRUE(WaitUntil([&] { return counting_.subscribes == 2; }, kBound));
  for (int n = 3; n <= 4; ++n) {
    // The renewal timer is pending once the loop has seen the closed subscription.
    ASSERT_TRUE(WaitUntil([&] { return clock_.Sleepers() == 1; }, kBound));
    Advance(seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return counting_.subscribes == n; }, kBound));
  }
  EXPECT_EQ(LogCount("subscribing again"), 0u) << log_->Contents();
}

TEST_F(NotifierTest, ABurstOfTenThousandEventsKeepsEveryCount) {
  Start();
  // Each completion followed by the engine's notification of it, as the engine publishes them.
  constexpr int kTasks = 5'000;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    Task(core::kEventTaskCompleted, id);
    EngineNotification("success", id);
  }
  Settle();
  EXPECT_EQ(bus_.Drops(), 0u);
  EXPECT_EQ(counting_.subscribes, 1);
  Advance(seconds(2));
  EXPECT_EQ(WaitShown(2), (std::vector<Shown>{
                              {"Download complete", "t0"},
                              {"4999 downloads completed", "t1, t2, t3, \u2026"},
                          }));
  EXPECT_EQ(notifier_->Dropped(), 0u);
}

}  // namespace
}  // namespace dovrik::desktop
