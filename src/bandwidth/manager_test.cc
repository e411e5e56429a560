/*
 * Exercises the bandwidth manager from outside: a test changes settings or overrides, then reads
 * rates, chains, meters or log lines. An edit goes to a copy of the settings, which is published
 * as a new shared object before Refresh makes the manager read it. Time comes from a fake clock
 * that the tests move by hand, except in the stress test, which runs on the system clock. Limiters
 * are held through handles that share them by task id, so several tests keep a bucket pointer to
 * see what closing the last handle did.
 */
#include "bandwidth/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/wait.h"

namespace dovrik::bandwidth {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// The settings the manager reads, changed by the test between refreshes.
class SettingsHolder {
 public:
  core::Settings Get() const {
    std::lock_guard lock(mu_);
    return *s_;
  }
  void Set(const core::Settings& s) {
    std::lock_guard lock(mu_);
    s_ = std::make_shared<const core::Settings>(s);
  }
  SettingsFunc Func() {
    // The callback keeps this holder's address, so the holder must outlive whatever keeps the
    // callback.
    return [this] {
      std::lock_guard lock(mu_);
      return s_;
    };
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const core::Settings> s_ = std::make_shared<const core::Settings>();
};

// A wall time in the local zone, so the schedule sees these hours whatever the zone is.
core::Time Local(int mday, int hour, int minute) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;  // December: the 11th is a Friday, the 12th a Saturday
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value makes mktime work out daylight saving itself, which keeps the hour as given.
  t.tm_isdst = -1;
  return core::Time(std::chrono::seconds(std::mktime(&t)));
}

core::SpeedRule AllDay(int64_t limit, int64_t upload = 0) {
  core::SpeedRule r;
  r.enabled = true;
  // Equal ends make RuleActive take the window as the whole day, and an empty day list admits any
  // weekday.
  r.start = r.end = "0:00";
  r.limit = limit;
  r.upload_limit = upload;
  return r;
}

struct Fixture {
  // Wednesday noon. The manager is the last member and so the first released, because it uses the
  // clock and the settings by address.
  core::FakeClock clock{Local(9, 12, 0)};
  SettingsHolder settings;
  std::shared_ptr<core::MemoryWriter> log = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Manager> m;

  // The manager runs on the fake clock unless another is given.
  explicit Fixture(const core::Clock* other = nullptr) {
    m = NewManager({.settings = settings.Func(),
                    .logger = core::Logger(core::NewJSONHandler(log)),
                    .clock = other ? other : &clock});
  }
  void Update(const std::function<void(core::Settings&)>& edit) {
    core::Settings s = settings.Get();
    edit(s);
    settings.Set(s);
    m->Refresh();
  }
};

std::vector<Bucket*> Chain(const TaskLimiter& t) {
  std::vector<Bucket*> out;
  for (const auto& link : t.Links()) out.push_back(link.b.get());
  return out;
}

TEST(Manager, WithoutSettingsNothingIsLimited) {
  auto m = NewManager();
  EXPECT_EQ(m->EffectiveLimit(), 0);
  EXPECT_EQ(m->EffectiveUploadLimit(), 0);
  auto t = m->NewTaskLimiter({.task_id = "t1", .host = "example.com", .limit = 0});
  // The own bucket stays first, unlimited and skipped; the global one last.
  EXPECT_EQ(Chain(*t.get()), (std::vector<Bucket*>{t->own().get(), m->global().get()}));
  EXPECT_TRUE(t->own()->Unlimited());
  EXPECT_TRUE(t->WaitN(core::Context::Background(), 1 << 30).has_value());
  EXPECT_EQ(t->meter().Total(), 1 << 30);
  t.Close();
}

// Positive limits combine to the smallest, and 0 or less means no limit: against 1'000'000, an
// override of 2'000'000 loses and one of 300'000 wins. Overrides are set after the last refresh,
// so SetOverride must apply them itself.
TEST(Manager, GlobalLimitScheduleAndOverrides) {
  struct Row {
    const char* name;
    int64_t global;
    std::vector<core::SpeedRule> schedule;
    std::vector<std::pair<std::string, int64_t>> overrides;
    int64_t want;
  } rows[] = {
      {"schedule tighter", 1'000'000, {AllDay(500'000)}, {}, 500'000},
      {"schedule alone", 0, {AllDay(500'000)}, {}, 500'000},
      {"override looser", 1'000'000, {}, {{"quota", 2'000'000}}, 1'000'000},
      {"override tighter", 1'000'000, {}, {{"metered", 300'000}}, 300'000},
      {"override of 0 changes nothing", 1'000'000, {}, {{"quota", 0}}, 1'000'000},
      {"removed override", 1'000'000, {}, {{"quota", 10}, {"quota", -1}}, 1'000'000},
      {"negative global", -5, {}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.Update([&](core::Settings& s) {
      s.bandwidth.global_limit = row.global;
      s.bandwidth.schedule = core::List<core::SpeedRule>(row.schedule);
    });
    for (const auto& [key, limit] : row.overrides) f.m->SetOverride(key, limit);
    EXPECT_EQ(f.m->EffectiveLimit(), row.want);
    EXPECT_EQ(f.m->global()->Rate(), row.want);
  }
}

TEST(Manager, UploadLimitsAndTorrentLimit) {
  Fixture f;
  f.Update([](core::Settings& s) {
    s.bandwidth.global_upload_limit = 800'000;
    s.bandwidth.schedule = core::List<core::SpeedRule>({AllDay(0, 600'000)});
    s.torrent.upload_limit = 50'000;
  });
  EXPECT_EQ(f.m->EffectiveUploadLimit(), 600'000);
  f.m->SetUploadOverride("metered", 100'000);
  EXPECT_EQ(f.m->EffectiveUploadLimit(), 100'000);
  EXPECT_EQ(f.m->global_upload()->Rate(), 100'000);
  EXPECT_EQ(f.m->torrent_upload()->Rate(), 50'000);
  EXPECT_EQ(f.m->EffectiveLimit(), 0);

  auto u1 = f.m->NewUploadLimiter("t1", 7000);
  auto u2 = f.m->NewUploadLimiter("t1", -3);  // same task: shared, own limit now none
  EXPECT_EQ(u1.get(), u2.get());
  // An empty id gives separate limiters. Both temporary handles live until the statement ends, so
  // the addresses cannot match through reuse.
  EXPECT_NE(f.m->NewUploadLimiter("", 1).get(), f.m->NewUploadLimiter("", 1).get());
  EXPECT_TRUE(u1.WaitN(core::Context::Background(), 10'000).has_value());
  // After 1 s of meter life 10'000 bytes read as 10'000 bytes per second; without the advance the
  // meter's 100 ms floor would give 100'000.
  f.clock.Advance(1s);
  EXPECT_EQ(f.m->GlobalRates(), (std::pair<int64_t, int64_t>(0, 10'000)));
  // Holding the bucket keeps it readable after the limiter closes and stops a later bucket from
  // getting the same address.
  const auto own = u1->own();
  u1.Close();
  EXPECT_EQ(u1.get(), nullptr);
  EXPECT_TRUE(u1.WaitN(core::Context::Background(), 1 << 30).has_value());  // closed: passes
  EXPECT_EQ(f.m->NewUploadLimiter("t1", 5).get(), u2.get());  // u2's share is left
  EXPECT_EQ(own->Rate(), 5);
  u2 = UploadLimiterHandle();  // dropping the last share closes it
  EXPECT_TRUE(own->Unlimited());
  EXPECT_NE(f.m->NewUploadLimiter("t1", 0)->own(), own);
}

// Five calls recompute the limit but two change it, from 0 to 1'000'000 and then to 400'000, so
// exactly two lines are expected.
TEST(Manager, LimitChangesAreLoggedOnlyWhenTheyChange) {
  Fixture f;
  f.Update([](core::Settings& s) { s.bandwidth.global_limit = 1'000'000; });
  f.m->Refresh();
  f.m->Refresh();
  f.m->SetOverride("quota", 2'000'000);  // does not change the effective value
  f.m->SetOverride("quota", 400'000);
  std::vector<std::pair<std::string, int64_t>> logged;
  for (const auto& line : f.log->Lines()) {
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j.has_value()) << line;
    EXPECT_EQ((*j)["level"], "INFO");
    logged.emplace_back((*j)["msg"], (*j)["bytesPerSec"]);
  }
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, int64_t>>{
                        {"global download limit changed", 1'000'000},
                        {"global download limit changed", 400'000}}));
}

// Chains are compared by bucket and flow identity, since equal rates alone would not show that the
// same objects survived a settings change.
TEST(Manager, HostAndSourceRulesShapeTheChain) {
  Fixture f;
  f.Update([](core::Settings& s) {
    // The blank key matches no host and a limit of 0 is no limit, so neither may turn up in the
    // chains below.
    s.bandwidth.per_host = {{"example.com", 300'000}, {"*", 900'000}, {" ", 5}, {"cdn.net", 0}};
    s.bandwidth.per_source = {{"browser", 200'000}};
  });
  auto t = f.m->NewTaskLimiter(
      {.task_id = "t1", .host = "dl.example.com", .source = "Browser", .limit = 50'000});
  auto other = f.m->NewTaskLimiter({.task_id = "t2", .host = "other.org"});
  auto links = t->Links();
  ASSERT_EQ(links.size(), 4u);  // own, source, host, global
  EXPECT_EQ(links[0].b, t->own());
  EXPECT_EQ(links[0].b->Rate(), 50'000);
  EXPECT_EQ(links[1].b->Rate(), 200'000);
  EXPECT_EQ(links[2].b->Rate(), 300'000);
  EXPECT_EQ(links[3].b, f.m->global());
  ASSERT_EQ(other->Links().size(), 3u);
  EXPECT_EQ(other->Links()[1].b->Rate(), 900'000);  // the wildcard

  // A new value keeps every chain and changes the bucket's rate in place.
  const auto before = t->Links();
  f.Update([](core::Settings& s) { s.bandwidth.per_host["example.com"] = 100'000; });
  auto after = t->Links();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].b, before[i].b);
    EXPECT_EQ(after[i].f, before[i].f);
  }
  EXPECT_EQ(after[2].b->Rate(), 100'000);

  // A new pattern rebuilds every chain; the flows on buckets that stay are kept.
  f.Update([](core::Settings& s) { s.bandwidth.per_host["*.example.com"] = 70'000; });
  after = t->Links();
  // For dl.example.com the plain name scores 2 * 11 + 1 = 23 and the new pattern 2 * 13 - 4 = 22,
  // so the host link stays.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[2].b, before[2].b);  // "example.com" still scores higher for dl.example.com
  EXPECT_EQ(after[1].f, before[1].f);

  // A removed rule releases its bucket and leaves the chains.
  auto host_bucket = before[2].b;
  f.Update([](core::Settings& s) { s.bandwidth.per_host.erase("example.com"); });
  EXPECT_TRUE(host_bucket->Unlimited());
  after = t->Links();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[2].b->Rate(), 70'000);
  t.Close();
  other.Close();
}

TEST(Manager, LimitersAreSharedByTaskIDUntilTheLastHandleGoes) {
  Fixture f;
  auto a = f.m->NewTaskLimiter({.task_id = "t1", .limit = 1000});
  // The second request for an id joins the existing limiter and its values take over: the own rate
  // goes from 1000 to 2000.
  auto b = f.m->NewTaskLimiter({.task_id = "t1", .priority = 3, .limit = 2000});
  EXPECT_EQ(a.get(), b.get());
  const auto own = a->own();
  EXPECT_EQ(own->Rate(), 2000);
  // No id: never shared.
  EXPECT_NE(f.m->NewTaskLimiter({.limit = 1}).get(), f.m->NewTaskLimiter({.limit = 1}).get());
  {
    TaskLimiterHandle moved = std::move(a);  // a move hands the share on
    EXPECT_EQ(a.get(), nullptr);
  }
  EXPECT_EQ(own->Rate(), 2000);  // b's share is left: still limits
  b.Close();
  EXPECT_TRUE(own->Unlimited());
  b.Close();  // already closed: nothing
  auto c = f.m->NewTaskLimiter({.task_id = "t1", .limit = 10});
  EXPECT_NE(c->own(), own);
  c->Update({.task_id = "ignored", .queue_id = "q", .limit = -4});
  EXPECT_TRUE(c->own()->Unlimited());
  EXPECT_EQ(f.m->NewTaskLimiter({.task_id = "t1"}).get(), c.get());  // the id stayed t1
}

// A tag is bytes divided by weight, so the rows stand for weights 1, 2, 4 and 8 at priorities 0 to
// 3, and for 2, as at priority 1, outside that range. A fresh fixture per row starts the tags from
// zero.
TEST(Manager, PriorityGivesTheFlowWeight) {
  struct Row {
    core::Priority priority;
    double want_tag;  // 1000 bytes through the global bucket's flow at weight 1000/tag
  } rows[] = {{0, 1000}, {1, 500}, {2, 250}, {3, 125}, {7, 500}, {-1, 500}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.priority);
    Fixture f;
    // The global bucket needs a limit: an unlimited one is skipped, and its flow would get no tag.
    f.Update([](core::Settings& s) { s.bandwidth.global_limit = 1'000'000; });
    auto t = f.m->NewTaskLimiter({.task_id = "t", .priority = row.priority});
    ASSERT_TRUE(t->WaitN(core::Context::Background(), 1000).has_value());
    EXPECT_EQ(t->Links().back().f->FinishTag(), row.want_tag);
    t.Close();
  }
}

TEST(Manager, QueueLimitJoinsAndLeavesTheChains) {
  Fixture f;
  auto t = f.m->NewTaskLimiter({.task_id = "t1", .queue_id = "q"});
  auto elsewhere = f.m->NewTaskLimiter({.task_id = "t2", .queue_id = "other"});
  ASSERT_EQ(t->Links().size(), 2u);
  // The limiter existed before its queue had a limit, so this must rebuild a chain already in use,
  // placing the queue between own and global.
  f.m->SetQueueLimit("q", 1000);
  auto links = t->Links();
  ASSERT_EQ(links.size(), 3u);
  auto queue = links[1].b;
  EXPECT_EQ(queue->Rate(), 1000);
  EXPECT_EQ(elsewhere->Links().size(), 2u);
  f.m->SetQueueLimit("q", 2000);  // same bucket, new rate
  EXPECT_EQ(t->Links()[1].b, queue);
  EXPECT_EQ(queue->Rate(), 2000);

  // A waiter in the queue bucket is released when the queue's limit goes away.
  core::Result<void> r = core::Fail(core::Error::New("not run"));
  // The result starts as a failure, so a success can come from WaitN alone. The bucket cannot hand
  // out 20'000 bytes while the fake clock stands still.
  std::jthread waiter([&] { r = t->WaitN(core::Context::Background(), 20'000); });
  // Without this wait the limit could be lifted first, and the call would pass without having
  // blocked.
  ASSERT_TRUE(WaitUntil([&] { return queue->Waiting() == 1; }));
  f.m->SetQueueLimit("q", 0);
  waiter.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(queue->Unlimited());
  EXPECT_EQ(t->Links().size(), 2u);
  f.m->SetQueueLimit("never-limited", 0);  // nothing happens
  t.Close();
  elsewhere.Close();
}

TEST(Manager, CancelledWaitReturnsTheContextErrorAndMetersNothing) {
  Fixture f;
  auto t = f.m->NewTaskLimiter({.task_id = "t1", .limit = 1000});
  ASSERT_TRUE(t->WaitN(core::Context::Background(), 16'384).has_value());  // the whole burst
  // The bucket is empty and its fake clock stands still, so the timeout is what ends the wait.
  // Even at 1000 bytes/s, 100 bytes would need 100 ms.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20ms);
  auto r = t->WaitN(ctx, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded));
  EXPECT_EQ(t->meter().Total(), 16'384);
  t.Close();
}

TEST(Manager, RebuildsWhileTasksWait) {
  Fixture f(&core::SystemClock());
  // Too high to hold a task back, yet positive, so the bucket takes part instead of being skipped.
  f.Update([](core::Settings& s) { s.bandwidth.global_limit = int64_t{1} << 50; });  // never reached
  std::atomic<bool> stop = false;
  std::vector<TaskLimiterHandle> limiters;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      limiters.push_back(f.m->NewTaskLimiter(
          {.task_id = "t" + std::to_string(i), .host = "a.example.com", .priority = i}));
      // The thread takes the limiter's address, not a reference to the handle, because push_back
      // may move the handles while earlier threads run.
      threads.emplace_back([&, t = limiters.back().get()] {
        while (!stop) ASSERT_TRUE(t->WaitN(core::Context::Background(), 4096).has_value());
      });
    }
    // Rebuilds go on until every task has waited during them (a fast machine may run the first 200
    // before a waiting thread is scheduled).
    auto all_waited = [&] {
      return std::ranges::all_of(limiters, [](auto& t) { return t->meter().Total() > 0; });
    };
    // The deadline keeps a starved thread from prolonging the loop for good; the totals checked at
    // the end then report it.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 200 || (!all_waited() && std::chrono::steady_clock::now() < bound);
         ++round) {
      f.Update([&](core::Settings& s) {
        // Adding and clearing the rule in turn changes the set of patterns each round, so chains
        // are rebuilt, not just given new rates.
        if (round % 2 == 0) {
          s.bandwidth.per_host["example.com"] = int64_t{1} << 50;
        } else {
          s.bandwidth.per_host.clear();
        }
      });
      limiters[round % 4]->Update({.host = "a.example.com", .priority = round % 4});
    }
    // Must come before the block ends, since the threads are joined there and would otherwise loop
    // on. The limiters are declared outside and outlast them.
    stop = true;
  }
  for (auto& t : limiters) {
    EXPECT_GT(t->meter().Total(), 0);
    t.Close();
  }
}

// A window across midnight belongs to the day it starts on. Saturday 03:00 is before the 06:00
// end, so Friday's entry decides; Friday 03:00 asks for Thursday, which is not listed. At 06:00
// sharp the window is closed.
TEST(Manager, ScheduleAcrossMidnightFollowsTheClock) {
  Fixture f;
  core::SpeedRule night;
  night.enabled = true;
  night.start = "22:00";
  night.end = "06:00";
  night.days = {5};  // Friday night
  night.limit = 250'000;
  f.Update([&](core::Settings& s) { s.bandwidth.schedule = core::List<core::SpeedRule>({night}); });
  struct Row {
    const char* name;
    core::Time at;
    int64_t want;
  } rows[] = {
      {"Friday 23:00", Local(11, 23, 0), 250'000},
      {"Saturday 03:00 belongs to Friday", Local(12, 3, 0), 250'000},
      {"Friday 03:00 belongs to Thursday", Local(11, 3, 0), 0},
      {"Saturday 23:00", Local(12, 23, 0), 0},
      {"Saturday 06:00", Local(12, 6, 0), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.clock.Set(row.at);
    f.m->Refresh();
    EXPECT_EQ(f.m->EffectiveLimit(), row.want);
  }

  // The refresh loop opens the window on time without a call from outside.
  f.clock.Set(Local(11, 21, 59));
  f.m->Refresh();
  ASSERT_EQ(f.m->EffectiveLimit(), 0);
  f.m->Start(core::Context::Background());
  f.m->Start(core::Context::Background());  // a second start does nothing
  f.clock.Set(Local(11, 22, 0));
  // Set put the wall time inside the window; the advance lets the loop's timer run out.
  f.clock.Advance(2s);
  ASSERT_TRUE(f.clock.Timers().WaitIdle(10s));
  EXPECT_EQ(f.m->EffectiveLimit(), 250'000);
  EXPECT_TRUE(f.m->Close().has_value());
  EXPECT_TRUE(f.m->Close().has_value());
  f.m->Start(core::Context::Background());  // after Close: nothing
  // Saturday 07:00 lies outside the window, so a refresh would now give 0. An unchanged 250'000
  // shows that neither the closed loop nor the late Start is running.
  f.clock.Set(Local(12, 7, 0));
  f.clock.Advance(10s);
  ASSERT_TRUE(f.clock.Timers().WaitIdle(10s));
  EXPECT_EQ(f.m->EffectiveLimit(), 250'000);  // no loop refreshes any more
}

}  // namespace
}  // namespace dovrik::bandwidth
