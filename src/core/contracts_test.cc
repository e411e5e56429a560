/*
 * Checks the log-level words, the limiter that never waits and, for the most part, the event bus:
 * numbering, timestamps, queue capacity, type filters, drops, cancel and close. The bus tests
 * other than the last publish and then drain with TryReceive on one thread, so their outcomes
 * don't depend on timing. A subscriber is judged by what its queue still yields, whether that
 * queue is closed, and whether Drops counted it.
 */
#include "core/contracts.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_bus.h"

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskLogLevel, StructuredLevelsBecomeWords) {
  struct {
    int level;
    std::string_view word;
  } rows[] = {{-8, "debug"}, {-4, "debug"}, {-1, "debug"}, {0, "info"},  {3, "info"},
              {4, "warn"},   {7, "warn"},   {8, "error"},  {12, "error"}};
  for (auto row : rows) EXPECT_EQ(TaskLogLevel(row.level), row.word) << row.level;
}

TEST(UnlimitedLimiter, NeverWaitsAndGivesTheContextsError) {
  UnlimitedLimiter limiter;
  // The background context never ends, so a limiter that did wait for this amount could not be
  // released by it.
  EXPECT_TRUE(limiter.WaitN(Context::Background(), int64_t{1} << 40));
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(limiter.WaitN(ctx, 0));
  cancel();
  // Even a limiter with nothing to wait for must look at the context, so that ended work stops
  // here.
  auto r = limiter.WaitN(ctx, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Zero and negative requests get the default of 256, and requests above 65,536 are cut to that; 1
// shows that small positive values are kept.
TEST(EventBus, SubscriberCapacityIsClamped) {
  struct {
    int64_t buffer;
    size_t capacity;
  } rows[] = {{0, 256},          {-5, 256},           {1, 1},
              {512, 512},        {65'536, 65'536},    {65'537, 65'536},
              {100'000, 65'536}, {INT64_MAX, 65'536}, {INT64_MIN, 256}};
  Bus bus;
  for (auto row : rows) {
    SCOPED_TRACE(row.buffer);
    EXPECT_EQ(SubscriberCapacity(row.buffer), row.capacity);
    // Checks the real queue too, so the helper and Subscribe can't drift apart.
    EXPECT_EQ(bus.Subscribe(row.buffer).events->Capacity(), row.capacity);
  }
}

// Sets the type alone; the number and time are left for the bus to fill in.
Event Typed(std::string_view type) {
  Event e;
  e.type = EventType(type);
  return e;
}

TEST(Bus, NumbersFromOneAndStampsEventsWithoutTime) {
  FakeClock clock;
  Bus bus(clock);
  auto sub = bus.Subscribe(8);
  bus.Publish(Typed("stats"));  // numbered even though only one listens
  Event own = Typed("notification");
  own.seq = 99;  // the publisher's number is ignored
  own.time = Time(std::chrono::seconds(5));
  bus.Publish(own);

  auto first = sub.events->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->seq, 1u);
  // Nothing advances the fake clock during the test, so the stamp equals the present reading
  // exactly.
  EXPECT_EQ((*first)->time, clock.Now());
  auto second = sub.events->TryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->seq, 2u);
  EXPECT_EQ((*second)->time, Time(std::chrono::seconds(5)));
  EXPECT_EQ(bus.LastSeq(), 2u);
}

TEST(Bus, FullSubscriberIsDroppedAfterItsBufferedEventsOthersKeepReceiving) {
  Bus bus;
  auto slow = bus.Subscribe(1);
  auto fast = bus.Subscribe(0);
  bus.Publish(Typed("a"));
  bus.Publish(Typed("b"));  // slow is full: cut off
  bus.Publish(Typed("c"));
  EXPECT_EQ(bus.Drops(), 1u);

  auto kept = slow.events->TryReceive();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->type, "a");
  EXPECT_TRUE(slow.events->IsClosed());
  // The one buffered event was taken above, and "b", which overflowed the queue, was never added
  // to it.
  EXPECT_FALSE(slow.events->TryReceive());

  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto e = fast.events->TryReceive();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->seq, seq);
  }
  EXPECT_FALSE(fast.events->IsClosed());
  slow.cancel();  // harmless after the drop
  EXPECT_EQ(bus.Drops(), 1u);
}

// A subscriber of some types gets those in order with their own numbers, and the others neither
// reach its queue nor cut it off when they would overflow it.
TEST(Bus, TypedSubscriberGetsOnlyItsTypesAndIsNotFilledByOthers) {
  Bus bus;
  auto some = bus.SubscribeTo(2, {"task.removed", "stats"});
  auto all = bus.Subscribe(0);
  // Five progress events take numbers 1 to 5, "task.removed" 6, another progress 7 and "stats" 8,
  // so the filtered queue of two shows a gap between 6 and 8.
  for (int i = 0; i < 5; ++i) bus.Publish(Typed("task.progress"));
  bus.Publish(Typed("task.removed"));
  bus.Publish(Typed("task.progress"));
  bus.Publish(Typed("stats"));
  EXPECT_FALSE(some.events->IsClosed());
  EXPECT_EQ(bus.Drops(), 0u);

  std::vector<std::pair<std::string, uint64_t>> got;
  while (auto e = some.events->TryReceive()) got.emplace_back((*e)->type, (*e)->seq);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, uint64_t>>{{"task.removed", 6}, {"stats", 8}}));
  EXPECT_EQ(all.events->Size(), 8u);

  // The loop above emptied the queue, so these two fill it again and the third overflows it.
  bus.Publish(Typed("stats"));
  bus.Publish(Typed("task.removed"));
  bus.Publish(Typed("stats"));  // its own types still overflow it
  EXPECT_TRUE(some.events->IsClosed());
  EXPECT_EQ(bus.Drops(), 1u);
}

TEST(Bus, DefaultSubscriberIsDroppedOnceTwoHundredFiftySixArePending) {
  Bus bus;
  auto sub = bus.Subscribe(0);
  for (int i = 0; i < 256; ++i) bus.Publish(Typed("stats"));
  EXPECT_FALSE(sub.events->IsClosed());
  // Event 257 finds the queue full: it closes the queue and isn't stored, so the size stays 256.
  bus.Publish(Typed("stats"));
  EXPECT_TRUE(sub.events->IsClosed());
  EXPECT_EQ(sub.events->Size(), 256u);
}

TEST(Bus, CancelClosesOnceAndCloseEndsEverything) {
  Bus bus;
  auto a = bus.Subscribe(4);
  auto b = bus.Subscribe(4);
  a.cancel();
  EXPECT_TRUE(a.events->IsClosed());
  a.cancel();
  // Takes number 1 and reaches only b, as a has left.
  bus.Publish(Typed("x"));
  EXPECT_EQ(a.events->Size(), 0u);
  EXPECT_EQ(b.events->Size(), 1u);
  EXPECT_EQ(bus.Drops(), 0u);  // a cancel is no drop

  bus.Close();
  EXPECT_TRUE(b.events->IsClosed());
  EXPECT_TRUE(b.events->TryReceive());  // what was queued is still delivered
  bus.Publish(Typed("y"));
  EXPECT_EQ(bus.LastSeq(), 1u);  // discarded without a number
  auto late = bus.Subscribe(4);
  EXPECT_TRUE(late.events->IsClosed());
  late.cancel();
  b.cancel();
  bus.Close();
}

TEST(Bus, CancelOutlivingTheBusIsHarmless) {
  Subscription sub;
  {
    Bus bus;
    sub = bus.Subscribe(1);
  }
  // The queue outlives the bus through the subscription, and the bus's end has closed it.
  EXPECT_TRUE(sub.events->IsClosed());
  sub.cancel();
}

TEST(Bus, ConcurrentPublishersGiveEverySubscriberAnUnbrokenSequence) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  Bus bus;
  // Room for all 2,000 events, so no subscriber can be dropped for being slow and a gap would mean
  // a numbering or delivery error.
  auto reader = bus.Subscribe(kThreads * kPerThread);
  std::atomic<bool> stop = false;
  // Subscribers come and go while events flow; none may ever see a gap.
  std::jthread churn([&] {
    while (!stop) {
      auto sub = bus.Subscribe(kThreads * kPerThread);
      std::this_thread::yield();
      // Zero means nothing received yet, since numbering starts at 1; a late subscriber may begin
      // at any number, but must then go up by one.
      uint64_t last = 0;
      while (auto e = sub.events->TryReceive()) {
        if (last != 0) {
          ASSERT_EQ((*e)->seq, last + 1);
        }
        last = (*e)->seq;
      }
      sub.cancel();
    }
  });
  {
    // The jthreads join when this block ends, so publishing is complete before stop is set and the
    // reader's queue is checked.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) bus.Publish(Typed("task.progress"));
      });
    }
  }
  // Must come before the join, because the churn loop ends only on this flag.
  stop = true;
  churn.join();
  for (uint64_t seq = 1; seq <= kThreads * kPerThread; ++seq) {
    auto e = reader.events->TryReceive();
    ASSERT_TRUE(e);
    ASSERT_EQ((*e)->seq, seq);
  }
  EXPECT_EQ(bus.Drops(), 0u);
}

}  // namespace
}  // namespace dovrik::core
