/*
 * Exercises the queue first on one thread, for capacity, order and closing, and then across
 * threads, for cancellation and for a full producer and consumer run.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendAndOrderedReceive) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: refused, never waited for
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, CloseRefusesSendsAndDrainsTheRest) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.Send(Context::Background(), "a"));
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_FALSE(ch.Send(Context::Background(), "b"));
  EXPECT_EQ(ch.Receive(Context::Background()), "a");
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(Channel, BlockedSendAndReceiveEndWithTheirContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The pause lets Send block before the cancellation, the case under test; an earlier one
  // ends it the same way.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Nothing drains the full queue, so only the cancellation can end this call.
  EXPECT_FALSE(ch.Send(ctx, 2));
  Channel<int> empty(1);
  // The context has ended by now, so an empty queue returns at once instead of blocking.
  EXPECT_EQ(empty.Receive(ctx), std::nullopt);
  // This context does not end, which leaves the timeout as the only way out.
  EXPECT_EQ(empty.ReceiveFor(Context::Background(), 5ms), std::nullopt);
}

TEST(Channel, ProducerAndConsumerThreads) {
  Channel<int> ch(8);
  // Declared after the channel, so the thread is joined before the channel is destroyed.
  std::jthread producer([&] {
    for (int i = 0; i < 10'000; ++i) ch.Send(Context::Background(), i);
    // Without the close, the consumer loop would wait forever after the last value.
    ch.Close();
  });
  int64_t sum = 0, count = 0, last = -1;
  while (auto v = ch.Receive(Context::Background())) {
    // Starting last at -1 makes 0 the first value expected; a lost, repeated or reordered one
    // fails here.
    EXPECT_EQ(*v, last + 1);
    last = *v;
    sum += *v;
    ++count;
  }
  EXPECT_EQ(count, 10'000);
  EXPECT_EQ(sum, int64_t{10'000} * 9'999 / 2);
}

}  // namespace
}  // namespace dovrik::core
