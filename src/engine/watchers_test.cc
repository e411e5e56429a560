/*
 * Drives a real engine through its test access and checks what comes out at the other end. The
 * task log tests queue lines, some through a sink that records batch sizes, push them out with
 * SyncLogs or Close, and compare the stored lines and the engine log with what went in. The
 * network test feeds a monitor with a fake interface list and waits on the event bus for the
 * status that follows.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/errors.h"
#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "netx/monitor.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

// Passes every batch on to the real store and remembers its size.
struct RecordingSink {
  std::mutex mu;
  std::vector<size_t> calls;
  bool fail = false;

  // The engine keeps the sink's and the store's address, so both must last until its final write;
  // the tests close the engine while the sink is still in scope.
  void Install(Engine& e, store::Store& st) {
    T::SetLogSink(e, [this, &st](const core::Context& ctx,
                                 const std::vector<core::LogEntry>& lines) -> core::Result<void> {
      {
        std::lock_guard lock(mu);
        // Counted before the failure, so Calls also holds the batches that were refused.
        calls.push_back(lines.size());
        if (fail) return core::Fail(core::Error::New("disk I/O error"));
      }
      return st.Logs().AppendLogs(ctx, lines);
    });
  }
  std::vector<size_t> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

core::Task Stored(std::string id) {
  core::Task t;
  t.id = std::move(id);
  t.url = "http://127.0.0.1/a";
  t.queue_id = "main";
  t.status = core::Status::kPaused;
  return t;
}

TEST(TaskLogWriter, BatchesOfAtMost128AndSyncBeforeReading) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(), Stored("t1")));
  auto e = home.NewEngine();
  RecordingSink sink;
  sink.Install(*e, *home.store);
  ASSERT_TRUE(e->Start(core::Context::Background()));
  // At 128 lines a batch, 300 need at least three, such as 128, 128 and 44. How they split depends
  // on timing, so only the bounds and the sum are checked.
  for (int i = 0; i < 300; ++i) T::TaskLog(*e, "t1", "info", "line " + std::to_string(i));
  T::SyncLogs(*e, core::Context::Background());
  auto lines = home.store->Logs().TaskLogs(core::Context::Background(), "t1", 1000);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 300u);
  EXPECT_EQ(lines->front().message, "line 0");
  EXPECT_EQ(lines->back().message, "line 299");
  size_t sum = 0;
  for (size_t n : sink.Calls()) {
    EXPECT_LE(n, 128u);
    EXPECT_GT(n, 0u);
    sum += n;
  }
  EXPECT_EQ(sum, 300u);

  // A read right after a line was logged sees it.
  T::TaskLog(*e, "t1", "warn", "just now");
  T::SyncLogs(*e, core::Context::Background());
  // With a limit of 1 the read gives the newest of the 301 lines.
  EXPECT_EQ(home.store->Logs().TaskLogs(core::Context::Background(), "t1", 1)->at(0).message,
            "just now");
  EXPECT_EQ(home.LogCount("just now"), 1u);  // warnings also reach the engine log
  ASSERT_TRUE(e->Close());
}

TEST(TaskLogWriter, FilterRedactDropAndFinalDrain) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(), Stored("t1")));
  // The info line falls under this threshold and the error line passes, which leaves one stored
  // line.
  ASSERT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.privacy.log_level = "warn";
    return {};
  }));
  {
    // Never started: only the final drain of Close stores the lines.
    auto e = home.NewEngine();
    T::TaskLog(*e, "t1", "info", "below the threshold");
    T::TaskLog(*e, "t1", "error", "fetch https://u:pw@127.0.0.1/x failed",
               {{"password", "hunter2"}, {"url", "https://127.0.0.1/?token=abcdef123"}});
    ASSERT_TRUE(e->Close());
  }
  auto lines = home.store->Logs().TaskLogs(core::Context::Background(), "t1", 1000);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  const core::LogEntry& l = lines->front();
  EXPECT_EQ(l.level, "error");
  EXPECT_EQ(l.message.find(":pw@"), std::string::npos) << l.message;
  EXPECT_EQ(l.attrs.at("password"), "REDACTED");
  EXPECT_EQ(l.attrs.at("url").find("abcdef123"), std::string::npos) << l.attrs.at("url");

  // A full queue drops and counts instead of waiting.
  auto e = home.NewEngine();
  // Nothing empties the queue of an engine that was not started, so it fills at 2048 lines and 2
  // of the 2050 are dropped.
  for (int i = 0; i < 2050; ++i) T::TaskLog(*e, "t1", "warn", "filler");
  EXPECT_EQ(T::DroppedLogs(*e), 2);
  ASSERT_TRUE(e->Close());
}

TEST(TaskLogWriter, FailingStoreLogsEachBatchOnce) {
  EngineHome home;
  auto e = home.NewEngine();
  RecordingSink sink;
  sink.fail = true;
  sink.Install(*e, *home.store);
  ASSERT_TRUE(e->Start(core::Context::Background()));
  for (int i = 0; i < 5; ++i) T::TaskLog(*e, "t1", "info", "x");
  // Syncing between the groups keeps the x and y lines out of a common batch, hence at least two
  // failures below.
  T::SyncLogs(*e, core::Context::Background());
  for (int i = 0; i < 3; ++i) T::TaskLog(*e, "t1", "info", "y");
  T::SyncLogs(*e, core::Context::Background());
  ASSERT_TRUE(e->Close());
  size_t failures = 0;
  for (size_t n : sink.Calls()) failures += n > 0;
  EXPECT_EQ(home.LogCount("cannot store task logs"), failures);
  EXPECT_EQ(home.LogCount("\"lines\":"), failures);
  EXPECT_GE(failures, 2u);
}

// The network watcher follows the monitor: each change of its status reaches the bus as a network
// event carrying the new status.
TEST(NetworkWatcher, PublishesEachStatusOfTheMonitor) {
  EngineHome home;
  home.StopMainQueue();
  std::mutex mu;
  std::vector<core::NetInterface> ifaces{{"eth0", true, {"192.168.1.10/24"}}};
  netx::MonitorOptions opts;
  opts.clock = &home.clock;
  opts.interfaces = [&]() -> core::Result<std::vector<core::NetInterface>> {
    std::lock_guard lock(mu);
    return ifaces;
  };
  // The probe succeeds every time, so the interface's up flag alone moves the status.
  opts.probe = [](const core::Context&, const std::string&) -> core::Result<void> { return {}; };
  opts.metered = [](const core::Context&) -> core::Result<bool> { return false; };
  netx::Monitor monitor(std::move(opts));
  // Sets the starting status with eth0 up, so that going down later counts as a change.
  monitor.EvaluateForTest();
  Options with_monitor;
  with_monitor.monitor = &monitor;
  auto e = home.NewEngine(std::move(with_monitor));
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto sub = e->Status().Events().Subscribe(64);

  // The online member of the next network event; none when no event came in time.
  auto next_online = [&]() -> std::optional<bool> {
    // After ten seconds Receive gives nothing and the result stays empty, which fails the
    // comparison instead of hanging the test.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    std::optional<bool> online;
    while (auto ev = sub.events->Receive(ctx)) {
      const auto& event = *ev;
      if (event->type == core::kEventNetwork && event->data) {
        online = event->data->at("online").get<bool>();
        break;
      }
    }
    cancel();
    return online;
  };
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "link back" : "link lost");
    {
      std::lock_guard lock(mu);
      ifaces[0].up = up;
    }
    // mu must be free here, because the interfaces callback locks it.
    monitor.EvaluateForTest();
    EXPECT_EQ(next_online(), std::optional<bool>(up));
  }
  sub.cancel();
  // The engine holds a pointer to the monitor, so it closes first.
  EXPECT_TRUE(e->Close());
  monitor.Close();
}

}  // namespace
}  // namespace dovrik::engine
