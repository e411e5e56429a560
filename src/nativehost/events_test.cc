// Event forwarding driven through the host's own loop: frames go in through a pipe, events are fed
// through the event-stream seam, and time moves only when the test says so.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "core/channel.h"
#include "core/json.h"
#include "nativehost/framing_testing.h"
#include "nativehost/host.h"
#include "support/wait.h"

namespace dovrik::nativehost {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, 60s);  // the bound only keeps a fault from hanging the test
}

// One opened stream as the test sees it: it feeds the events and learns when the host dropped it.
struct EventFeed {
  core::Channel<core::Event> events{64};
  std::atomic<bool> dropped = false;
};

class FedStream final : public client::EventStream {
 public:
  explicit FedStream(std::shared_ptr<EventFeed> feed) : feed_(std::move(feed)) {}
  ~FedStream() override { feed_->dropped = true; }
  core::Channel<core::Event>& Events() override { return feed_->events; }

 private:
  std::shared_ptr<EventFeed> feed_;
};

void Push(const std::shared_ptr<EventFeed>& feed, core::Event ev);

// Markers are settings.updated events numbered from here; Settle feeds one and waits for it, so
// the pump has dealt with everything fed before (and read the clock for it).
constexpr uint64_t kMarkerSeq = 1000;

// Collects the frames the host writes, each parsed.
class FrameLog final : public Writer {
 public:
  core::Result<void> Write(std::string_view bytes) override {
    core::Json j = core::ParseJson(bytes.substr(4)).value();
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(j));
    return {};
  }
  bool WaitReply(const std::string& id) {
    return Eventually(
        [&] { return Any([&](const core::Json& f) { return f.value("id", "") == id; }); });
  }
  bool WaitEventSeq(uint64_t seq) {
    return Eventually([&] {
      return Any([&](const core::Json& f) {
        return f.value("type", "") == "event" && f["event"]["seq"] == seq;
      });
    });
  }
  bool Any(const std::function<bool(const core::Json&)>& pred) {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(frames_, pred);
  }
  std::vector<core::Json> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<core::Json> frames_;
};

// A host running on its own thread with a fake clock and fed event streams.
class EventHost {
 public:
  // Each open of the event stream takes the next queued failure, or else gives a new feed.
  EventHost() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    in_ = NewFdReader(fds_[0]);
    Options opts{.connect = [](const core::Context&) -> core::Result<ClientPtr> {
                   return client::New("http://127.0.0.1:9", "token");
                 },
                 .open_events = [this](const core::Context&, client::Client&)
                     -> core::Result<std::unique_ptr<client::EventStream>> {
                   std::lock_guard lock(mu_);
                   opened_at_.push_back(clock_.Steady());
                   ++opens_;
                   if (!failures_.empty()) {
                     core::Error err = failures_.front();
                     failures_.pop_front();
                     return core::Fail(err);
                   }
                   feeds_.push_back(std::make_shared<EventFeed>());
                   return std::make_unique<FedStream>(feeds_.back());
                 },
                 .clock = &clock_};
    runner_ = std::thread([this, opts = std::move(opts)]() mutable {
      result_ = Run(core::Context::Background(), *in_, out_, std::move(opts));
    });
  }
  ~EventHost() { Close(); }

  void Send(std::string_view body) {
    const std::string f = Frame(body);
    ASSERT_EQ(::write(fds_[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // Ends the input and waits for Run to return: every thread of the host has ended then.
  void Close() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
    if (runner_.joinable()) runner_.join();
    if (fds_[0] >= 0) {
      ::close(fds_[0]);
      fds_[0] = -1;
    }
  }
  void Subscribe(const std::string& id) {
    Send(fmt::format(R"({{"id":"{}","type":"subscribe"}})", id));
    ASSERT_TRUE(out_.WaitReply(id));
  }
  std::shared_ptr<EventFeed> LastFeed() {
    std::lock_guard lock(mu_);
    return feeds_.empty() ? nullptr : feeds_.back();
  }
  void FailNextOpens(int n, const core::Error& err) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) failures_.push_back(err);
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<std::chrono::steady_clock::time_point> OpenedAt() {
    std::lock_guard lock(mu_);
    return opened_at_;
  }
  void Settle(const std::shared_ptr<EventFeed>& feed) {
    const uint64_t seq = next_marker_++;
    Push(feed, core::Event{.seq = seq, .type = "settings.updated"});
    ASSERT_TRUE(out_.WaitEventSeq(seq));
  }
  // Events pushed to the browser, in order, without the markers.
  std::vector<core::Json> Events() {
    std::vector<core::Json> out;
    for (auto& f : out_.Frames()) {
      if (f.value("type", "") == "event" && f["event"]["seq"].get<uint64_t>() < kMarkerSeq) {
        out.push_back(f["event"]);
      }
    }
    return out;
  }

  core::FakeClock clock_;
  FrameLog out_;
  core::Result<void> result_;

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Reader> in_;
  std::mutex mu_;
  std::vector<std::shared_ptr<EventFeed>> feeds_;
  std::deque<core::Error> failures_;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
  int opens_ = 0;
  uint64_t next_marker_ = kMarkerSeq;
  std::thread runner_;
};

core::Event ProgressOf(const std::string& task, int64_t downloaded) {
  core::Progress p{.task_id = task, .downloaded = downloaded};
  p.segments.push_back(core::Segment{.index = 0, .end = 100});
  return core::Event{.type = "task.progress", .progress = p};
}

core::Event TaskEvent(const std::string& type, const std::string& task) {
  core::Task t;
  t.id = task;
  t.segments.push_back(core::Segment{.index = 0, .end = 100});
  return core::Event{.type = type, .task_id = task, .task = t};
}

void Push(const std::shared_ptr<EventFeed>& feed, core::Event ev) {
  ASSERT_TRUE(feed->events.Send(core::Context::Background(), std::move(ev)));
}

// What reached the browser, one line per event: type, task and downloaded bytes when present.
std::vector<std::string> Digest(const std::vector<core::Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string line = e["type"].get<std::string>();
    if (e.contains("progress")) {
      line += fmt::format(" {} {}", e["progress"]["taskId"].get<std::string>(),
                          e["progress"]["downloaded"].get<int64_t>());
    } else if (e.contains("taskId")) {
      line += " " + e["taskId"].get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

TEST(EventForwarding, ProgressIsThinnedPerTaskAndStateChangesAlwaysPass) {
  EventHost host;
  host.Subscribe("sub");
  auto feed = host.LastFeed();
  ASSERT_TRUE(feed);
  Push(feed, core::Event{.seq = 5, .type = "hello"});
  // Ten progress events of task a, 100 ms apart: only the first is within a fresh second.
  for (int i = 0; i < 10; ++i) {
    Push(feed, ProgressOf("a", i));
    if (i == 3) Push(feed, ProgressOf("b", 100));  // its own second
    if (i == 5) Push(feed, TaskEvent("task.updated", "a"));
    host.Settle(feed);
    host.clock_.Advance(100ms);
  }
  // One second after a's first: passes again. Then a completion resets a's second.
  Push(feed, ProgressOf("a", 10));
  Push(feed, ProgressOf("a", 11));
  Push(feed, TaskEvent("task.completed", "a"));
  Push(feed, ProgressOf("a", 12));
  // Never forwarded, whatever their content.
  for (const char* type : {"queue.updated", "notification", "network", "group.added"}) {
    Push(feed, core::Event{.type = type, .task_id = "a"});
  }
  host.Settle(feed);

  const auto events = host.Events();
  EXPECT_EQ(Digest(events),
            (std::vector<std::string>{"settings.updated", "task.progress a 0",
                                      "task.progress b 100", "task.updated a", "task.progress a 10",
                                      "task.completed a", "task.progress a 12"}));
  // The greeting becomes a bare settings.updated with seq 0.
  EXPECT_EQ(events[0]["seq"], 0);
  EXPECT_FALSE(events[0].contains("data"));
  for (const auto& e : events) {
    SCOPED_TRACE(e.dump());
    if (e.contains("progress")) {
      EXPECT_FALSE(e["progress"].contains("segments"));
    }
    if (e.contains("task")) {
      EXPECT_FALSE(e["task"].contains("segments"));
    }
  }
}

TEST(EventForwarding, TheThrottleForgetsEveryTaskWhenItHoldsTooManyFreshOnes) {
  EventHost host;
  host.Subscribe("sub");
  auto feed = host.LastFeed();
  for (int i = 0; i < 4096; ++i) Push(feed, ProgressOf(fmt::format("t{}", i), 1));
  host.Settle(feed);
  ASSERT_EQ(host.Events().size(), 4096u);
  // All 4,096 are within their second: the next task empties the throttle, so t0 passes again
  // while the newly recorded one does not.
  Push(feed, ProgressOf("t4096", 1));
  Push(feed, ProgressOf("t0", 2));
  Push(feed, ProgressOf("t4096", 2));
  Push(feed, ProgressOf("t1", 2));
  host.Settle(feed);
  auto events = host.Events();
  events.erase(events.begin(), events.begin() + 4096);
  EXPECT_EQ(Digest(events), (std::vector<std::string>{"task.progress t4096 1", "task.progress t0 2",
                                                      "task.progress t1 2"}));
}

TEST(EventForwarding, StatisticsAtMostOncePerSecondWithoutHistory) {
  EventHost host;
  host.Subscribe("sub");
  auto feed = host.LastFeed();
  auto stats = [](int64_t speed) {
    core::GlobalStats s{.download_speed = speed};
    s.history.resize(3);
    return core::Event{.type = "stats", .stats = s};
  };
  Push(feed, stats(1));
  host.Settle(feed);
  host.clock_.Advance(999ms);
  Push(feed, stats(2));
  host.Settle(feed);
  host.clock_.Advance(1ms);
  Push(feed, stats(3));
  Push(feed, core::Event{.type = "stats"});  // no statistics: dropped
  host.Settle(feed);
  const auto events = host.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["stats"]["downloadSpeed"], 1);
  EXPECT_EQ(events[1]["stats"]["downloadSpeed"], 3);
  EXPECT_FALSE(events[0]["stats"].contains("history"));
}

TEST(EventForwarding, AnOversizeTaskLosesItsLargeListsAndStillArrives) {
  EventHost host;
  host.Subscribe("sub");
  core::Event ev = TaskEvent("task.updated", "big");
  ev.task->name = "kept";
  for (int i = 0; i < 40000; ++i) {
    ev.task->files.push_back(fmt::format("season-1/disc-2/extras/file-{:06}.bin", i));
  }
  ev.task->mirrors = {"https://m.example/a"};
  ev.task->warnings = {"slow"};
  ev.task->meta["k"] = "v";
  Push(host.LastFeed(), ev);
  host.Settle(host.LastFeed());
  const auto events = host.Events();
  ASSERT_EQ(Digest(events), std::vector<std::string>{"task.updated big"});
  const core::Json& task = events[0]["task"];
  EXPECT_EQ(task["name"], "kept");
  for (const char* gone : {"files", "mirrors", "warnings", "meta", "torrent"}) {
    EXPECT_FALSE(task.contains(gone)) << gone;
  }
}

TEST(EventForwarding, NothingArrivesAfterUnsubscribe) {
  EventHost host;
  host.Subscribe("sub");
  auto feed = host.LastFeed();
  Push(feed, ProgressOf("a", 1));
  host.Settle(feed);

  host.Send(R"({"id":"unsub","type":"unsubscribe"})");
  ASSERT_TRUE(host.out_.WaitReply("unsub"));
  // The pump lets go of its stream once the subscription ended.
  ASSERT_TRUE(Eventually([&] { return feed->dropped.load(); }));
  (void)feed->events.TrySend(TaskEvent("task.completed", "a"));
  (void)feed->events.TrySend(core::Event{.type = "settings.updated"});
  host.clock_.Advance(5s);
  host.Close();
  ASSERT_TRUE(host.result_);

  const auto frames = host.out_.Frames();
  auto unsub =
      std::ranges::find_if(frames, [](const auto& f) { return f.value("id", "") == "unsub"; });
  ASSERT_NE(unsub, frames.end());
  for (auto it = unsub + 1; it != frames.end(); ++it) ADD_FAILURE() << "after unsubscribe: " << *it;
  EXPECT_EQ(host.Opens(), 1);  // no reconnection either
}

TEST(EventForwarding, ANewerSubscribeReplacesTheRunningOne) {
  EventHost host;
  host.Subscribe("s1");
  auto first = host.LastFeed();
  host.Subscribe("s2");
  auto second = host.LastFeed();
  ASSERT_NE(first, second);
  ASSERT_TRUE(Eventually([&] { return first->dropped.load(); }));
  (void)first->events.TrySend(ProgressOf("old", 1));
  Push(second, ProgressOf("new", 1));
  host.Settle(second);
  host.Close();
  EXPECT_EQ(Digest(host.Events()), std::vector<std::string>{"task.progress new 1"});
}

TEST(EventForwarding, ReconnectionWaitsGrowAndStartAgainAfterDeliveredEvents) {
  EventHost host;
  host.Subscribe("sub");
  ASSERT_EQ(host.Opens(), 1);
  host.FailNextOpens(7, core::Error::New("connection refused"));
  host.LastFeed()->events.Close();  // the daemon went away before sending anything
  // Each wait is passed in two steps: a pump waking early would open at the first.
  auto pass = [&](core::Duration wait) {
    const int before = host.Opens();
    ASSERT_TRUE(Eventually([&] { return host.clock_.Sleepers() == 1; }));
    host.clock_.Advance(wait - 1ms);
    host.clock_.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return host.Opens() == before + 1; }));
  };
  for (auto wait : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}) {
    pass(wait);
  }
  auto feed = host.LastFeed();
  ASSERT_EQ(host.Opens(), 9);
  Push(feed, core::Event{.seq = 40, .type = "hello"});
  ASSERT_TRUE(Eventually([&] { return host.Events().size() == 1; }));
  feed->events.Close();  // this connection delivered: the wait starts at 0.5 s again
  pass(500ms);

  const auto at = host.OpenedAt();
  ASSERT_EQ(at.size(), 10u);
  std::vector<int64_t> waits;
  for (size_t i = 1; i < at.size(); ++i) {
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 500}));
  const auto events = host.Events();
  EXPECT_EQ(events[0]["type"], "settings.updated");
  EXPECT_EQ(events[0]["seq"], 0);
}

}  // namespace
}  // namespace dovrik::nativehost
