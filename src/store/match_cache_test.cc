#include "store/internal/match_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dovrik::store {
namespace {

using internal::MatchCache;

std::shared_ptr<const MatchCache::Matches> Made(int64_t version, int rows = 1) {
  auto m = std::make_shared<MatchCache::Matches>();
  m->version = version;
  for (int i = 0; i < rows; ++i) m->hits.Add(int64_t{i} * 1'000'000);  // sparse: 8 bytes a row
  m->hits.Index();
  return m;
}

// Matches are found only at the version they were read at; a newer reader drops older ones, an
// older reader neither finds nor replaces newer ones.
TEST(MatchCache, KeepsTheNewestVersionOfEachSearch) {
  MatchCache cache(4, 1 << 20);
  cache.Put("a", Made(5));
  ASSERT_NE(cache.Find("a", 5), nullptr);
  EXPECT_EQ(cache.Find("b", 5), nullptr);
  EXPECT_EQ(cache.Find("a", 4), nullptr);  // an older snapshot
  cache.Put("a", Made(4));
  EXPECT_NE(cache.Find("a", 5), nullptr);
  EXPECT_EQ(cache.Find("a", 6), nullptr);  // a newer one: the old matches go
  EXPECT_EQ(cache.Find("a", 5), nullptr);
  cache.Put("a", Made(6));
  EXPECT_NE(cache.Find("a", 6), nullptr);
}

// At most so many entries and bytes, the least recently used out first; a set larger than the
// bytes is not kept.
TEST(MatchCache, StaysWithinItsBounds) {
  MatchCache cache(2, 4096);
  cache.Put("a", Made(1));
  cache.Put("b", Made(1));
  ASSERT_NE(cache.Find("a", 1), nullptr);  // b is now the least recently used
  cache.Put("c", Made(1));
  EXPECT_NE(cache.Find("a", 1), nullptr);
  EXPECT_EQ(cache.Find("b", 1), nullptr);
  EXPECT_NE(cache.Find("c", 1), nullptr);

  cache.Put("big", Made(1, 1000));  // 8 KB of row numbers
  EXPECT_EQ(cache.Find("big", 1), nullptr);
  EXPECT_NE(cache.Find("a", 1), nullptr);
  cache.Put("d", Made(1, 200));  // over 2 KiB each: c goes for the count
  cache.Put("e", Made(1, 200));  // a for the count, d for the bytes
  EXPECT_NE(cache.Find("e", 1), nullptr);
  EXPECT_EQ(cache.Find("d", 1), nullptr);
  EXPECT_EQ(cache.Find("a", 1), nullptr);
}

}  // namespace
}  // namespace dovrik::store
