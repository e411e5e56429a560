#include "core/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

TEST(NewID, FormAndAlphabet) {
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 20u);
    ASSERT_TRUE(IsNewIDForm(id)) << id;
    ASSERT_EQ(id.find_first_of("ilou"), std::string::npos) << id;
  }
  EXPECT_FALSE(IsNewIDForm("main"));
  EXPECT_FALSE(IsNewIDForm("0123456789abcdefghji"));
}

TEST(NewID, EncodesMillisecondsAndCounterBigEndian) {
  FakeClock clock(Time(std::chrono::milliseconds(0x0123456789AB)));
  IDGenerator gen(clock);
  std::string a = gen.Next(), b = gen.Next();
  // The first 13 characters carry the 65 leading bits: the same millisecond for both.
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  EXPECT_LT(a, b);
  // 0x0123456789AB << 16 | 0 as the first 8 bytes, base 32 from the most significant bit.
  EXPECT_EQ(a.substr(0, 12), "04hmasw9nc00");
}

TEST(NewID, BurstSortsInCreationOrderAndNeverRepeats) {
  FakeClock clock;
  IDGenerator gen(clock);
  std::string previous;
  std::set<std::string> prefixes;
  for (int i = 0; i < 200'000; ++i) {
    if (i == 100'000) clock.Set(clock.Now() - 5s);  // the clock steps back mid-burst
    std::string id = gen.Next();
    ASSERT_LT(previous, id) << "at " << i;
    // The first 13 characters (65 bits) hold millisecond and counter: never reused.
    ASSERT_TRUE(prefixes.insert(id.substr(0, 13)).second) << "at " << i;
    previous = std::move(id);
  }
}

TEST(NewID, ConcurrentCallersGetDistinctIDs) {
  std::vector<std::vector<std::string>> per_thread(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : per_thread) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 5000; ++i) out.push_back(NewID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 20'000u);
}

}  // namespace
}  // namespace dovrik::core
