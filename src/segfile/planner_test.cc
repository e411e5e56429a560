#include "segfile/planner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "segfile/files_testing.h"

namespace dovrik::segfile {
namespace {

using testing::kKiB;
using testing::kMiB;

struct Seg {
  int64_t index, start, pos, end;
  friend bool operator==(const Seg&, const Seg&) = default;
};

void PrintTo(const Seg& s, std::ostream* os) {
  *os << "{" << s.index << ", " << s.start << ", " << s.pos << ", " << s.end << "}";
}

// The segments in start order, read through the engine's view before any merging can apply.
std::vector<Seg> Layout(Planner& p) {
  std::vector<Seg> out;
  std::vector<Segment*> held;
  // Acquire without steal walks start order; release everything again afterwards.
  while (Segment* s = p.Acquire(false)) held.push_back(s);
  for (Segment* s : held) out.push_back({s->Index(), s->Start(), s->Pos(), s->End()});
  for (Segment* s : held) p.Release(s);
  return out;
}

TEST(Planner, MinSizeFloor) {
  for (int64_t min : {int64_t{0}, int64_t{-5}, int64_t{1000}, int64_t{65535}}) {
    EXPECT_EQ(Planner(100, min, {}).MinSize(), 65536) << min;
  }
  EXPECT_EQ(Planner(100, kMiB, {}).MinSize(), kMiB);
}

TEST(Planner, ResumePlans) {
  struct Row {
    const char* name;
    int64_t size;
    std::vector<Range> done;
    std::vector<Seg> want;
    int64_t want_done;
    int64_t want_prefix;
    bool all_done;
  } rows[] = {
      {"fresh", 400, {}, {{0, 0, 0, 400}}, 0, 0, false},
      {"two holes",
       400,
       {{0, 100}, {200, 300}},
       {{0, 0, 100, 200}, {1, 200, 300, 400}},
       200,
       100,
       false},
      {"hole at start", 400, {{100, 200}}, {{0, 0, 0, 100}, {1, 100, 200, 400}}, 100, 0, false},
      {"clamped and merged",
       400,
       {{-50, 60}, {50, 100}, {100, 150}, {380, 900}, {500, 600}},
       {{0, 0, 150, 380}},
       170,
       150,
       false},
      {"whole file", 400, {{0, 400}}, {{0, 0, 400, 400}}, 400, 400, true},
      {"empty", 0, {}, {}, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Planner p(row.size, 0, row.done);
    EXPECT_EQ(p.Done(), row.want_done);
    EXPECT_EQ(p.AllDone(), row.all_done);
    EXPECT_EQ(p.DonePrefix(), row.want_prefix);
    if (row.all_done) {
      EXPECT_EQ(p.Acquire(true), nullptr);
      continue;
    }
    EXPECT_EQ(Layout(p), row.want);
  }
  // "clamped and merged": the tail [380, 400) stays done but is attached to the segment before it,
  // so the layout ends at 380 within the one segment; its complete tail shows in the snapshot.
  Planner tail(400, 0, {{0, 150}, {380, 400}});
  EXPECT_EQ(tail.Snapshot(), (std::vector<SegmentState>{{0, 380, 150}, {380, 400, 20}}));
  EXPECT_TRUE(Planner(0, 0, {}).Snapshot().empty());
}

TEST(Planner, InitialDivision) {
  struct Row {
    const char* name;
    int64_t size, min;
    int n;
    std::vector<Seg> want;
  } rows[] = {
      {"100 MiB in four",
       104857600,
       kMiB,
       4,
       {{0, 0, 0, 26214400},
        {2, 26214400, 26214400, 52428800},
        {1, 52428800, 52428800, 78643200},
        {3, 78643200, 78643200, 104857600}}},
      {"aligned to 64 KiB",
       1000000,
       1000,
       4,
       {{0, 0, 0, 196608},
        {3, 196608, 196608, 458752},
        {1, 458752, 458752, 720896},
        {2, 720896, 720896, 1000000}}},
      {"too small to split further",
       3 * kMiB,
       kMiB,
       4,
       {{0, 0, 0, 3 * kMiB / 2}, {1, 3 * kMiB / 2, 3 * kMiB / 2, 3 * kMiB}}},
      {"one connection", 10 * kMiB, kMiB, 1, {{0, 0, 0, 10 * kMiB}}},
      {"below twice the minimum", 2 * kMiB - 1, kMiB, 8, {{0, 0, 0, 2 * kMiB - 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Planner p(row.size, row.min, {});
    p.Split(row.n);
    EXPECT_EQ(Layout(p), row.want);
    // n at or below the incomplete count changes nothing.
    p.Split(1);
    EXPECT_EQ(Layout(p), row.want);
  }
}

TEST(Planner, ClaimCommitRollback) {
  Planner p(kMiB, 0, {});
  Segment* s = p.Acquire(false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(p.Acquire(false), nullptr);
  EXPECT_EQ(s->Claim(0), (Segment::Claimed{0, 0}));
  EXPECT_EQ(s->Claim(100), (Segment::Claimed{0, 100}));
  s->Commit(100);
  EXPECT_EQ(s->Claim(50), (Segment::Claimed{100, 50}));
  EXPECT_EQ(s->Pos(), 100);
  // Released with an uncommitted claim: the next holder starts from pos again.
  s->SetSpeed(500);
  s->SetSource("mirror-1");
  p.Release(s);
  EXPECT_EQ(s->Speed(), 0);
  EXPECT_EQ(s->Source(), "mirror-1");
  Segment* again = p.Acquire(false);
  ASSERT_EQ(again, s);
  EXPECT_EQ(again->Claim(10), (Segment::Claimed{100, 10}));
  EXPECT_EQ(again->Claim(2 * kMiB), (Segment::Claimed{110, kMiB - 110}));
  EXPECT_EQ(again->Claim(1), (Segment::Claimed{kMiB, 0}));
  again->Commit(kMiB - 100);
  EXPECT_TRUE(again->Complete());
  EXPECT_EQ(again->Remaining(), 0);
  p.Release(again);
  p.Release(nullptr);
  EXPECT_TRUE(p.AllDone());
  EXPECT_EQ(p.Done(), kMiB);
}

TEST(Planner, Steal) {
  Planner p(4 * kMiB, kMiB, {});
  Segment* a = p.Acquire(true);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Claim(kMiB / 2), (Segment::Claimed{0, kMiB / 2}));
  EXPECT_TRUE(p.CanSteal());
  // The cut is taken from the claim frontier: [2.25 MiB, 4 MiB) aligned down to 64 KiB.
  Segment* b = p.Acquire(true);
  ASSERT_NE(b, nullptr);
  int64_t mid = (kMiB / 2 + (4 * kMiB - kMiB / 2) / 2) / 65536 * 65536;
  EXPECT_EQ(b->Start(), mid);
  EXPECT_EQ(b->Pos(), mid);
  EXPECT_EQ(b->End(), 4 * kMiB);
  EXPECT_EQ(a->End(), mid);
  EXPECT_EQ(b->Index(), 1);
  // The victim learns of the steal through a short claim, then none at all.
  EXPECT_EQ(a->Claim(4 * kMiB), (Segment::Claimed{kMiB / 2, mid - kMiB / 2}));
  EXPECT_EQ(a->Claim(1), (Segment::Claimed{mid, 0}));
  // Every segment assigned, the largest unclaimed part below 2 x minSize: nothing to steal.
  EXPECT_EQ(b->Claim(kMiB), (Segment::Claimed{mid, kMiB}));
  EXPECT_FALSE(p.CanSteal());
  EXPECT_EQ(p.Acquire(true), nullptr);
  EXPECT_EQ(p.Acquire(false), nullptr);
}

// The prefix grows only through the first incomplete segment; bytes committed behind a gap wait
// for it and then count at once.
TEST(Planner, DonePrefixStopsAtTheFirstGap) {
  Planner p(4 * kMiB, kMiB, {});
  p.Split(2);
  Segment* a = p.Acquire(false);
  Segment* b = p.Acquire(false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Start(), 2 * kMiB);
  ASSERT_EQ(b->Claim(kMiB).length, kMiB);
  b->Commit(kMiB);
  EXPECT_EQ(p.DonePrefix(), 0);
  ASSERT_EQ(a->Claim(kMiB).length, kMiB);
  a->Commit(kMiB);
  EXPECT_EQ(p.DonePrefix(), kMiB);
  // A claim not yet committed is not written for good.
  ASSERT_EQ(a->Claim(kMiB).length, kMiB);
  EXPECT_EQ(p.DonePrefix(), kMiB);
  a->Commit(kMiB);
  EXPECT_EQ(p.DonePrefix(), 3 * kMiB);
  ASSERT_EQ(b->Claim(kMiB).length, kMiB);
  b->Commit(kMiB);
  EXPECT_EQ(p.DonePrefix(), 4 * kMiB);
}

TEST(Planner, SnapshotAndCoreSegmentsMergeCompleteNeighbours) {
  // [0,100) complete, [100,200) with 30 done, [200,300) complete.
  Planner p(300, 0, {{0, 130}, {200, 300}});
  EXPECT_EQ(p.Snapshot(), (std::vector<SegmentState>{{0, 200, 130}, {200, 300, 100}}));

  Planner q(8 * kMiB, kMiB, {});
  q.Split(4);
  std::vector<Segment*> held;
  while (Segment* s = q.Acquire(false)) held.push_back(s);
  ASSERT_EQ(held.size(), 4u);
  // Finish the first segment and release it; the second one streams.
  auto c = held[0]->Claim(2 * kMiB);
  held[0]->Commit(c.length);
  q.Release(held[0]);
  held[1]->Claim(1000);
  held[1]->Commit(1000);
  held[1]->SetSpeed(4096);
  held[1]->SetSource("a.example");
  auto segs = q.CoreSegments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].index, held[1]->Index());
  EXPECT_EQ(segs[0].start, 0);
  EXPECT_EQ(segs[0].end, 4 * kMiB);
  EXPECT_EQ(segs[0].done, 2 * kMiB + 1000);
  EXPECT_TRUE(segs[0].active);
  EXPECT_EQ(segs[0].speed, 4096);
  EXPECT_EQ(segs[0].source, "a.example");
  EXPECT_EQ(q.Snapshot(),
            (std::vector<SegmentState>{
                {0, 4 * kMiB, 2 * kMiB + 1000}, {4 * kMiB, 6 * kMiB, 0}, {6 * kMiB, 8 * kMiB, 0}}));
}

// Many writers claim, write and commit while others steal; every byte must be written exactly once.
TEST(Planner, ConcurrentWritersNeverShareAByte) {
  constexpr int64_t kSize = 8 * kMiB + 12345;
  constexpr int kWriters = 64;
  std::vector<std::atomic<uint8_t>> written(kSize);
  Planner p(kSize, 0, {});
  p.Split(8);

  std::atomic<bool> stop_observer{false};
  std::thread observer([&] {
    while (!stop_observer.load()) {
      auto snap = p.Snapshot();
      int64_t done = 0;
      for (const auto& s : snap) done += s.done;
      EXPECT_LE(done, kSize);
      (void)p.CoreSegments();
      (void)p.CanSteal();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      int64_t claim_size = 4096 + 1024 * (w % 7);
      while (Segment* s = p.Acquire(true)) {
        for (int rounds = 0;; ++rounds) {
          auto c = s->Claim(claim_size);
          if (c.length == 0) break;
          for (int64_t i = c.offset; i < c.offset + c.length; ++i) written[i].fetch_add(1);
          s->Commit(c.length);
          // Some workers stop early, leaving claimed-but-uncommitted work for others.
          if (w % 9 == 0 && rounds == 3) {
            s->Claim(100);
            break;
          }
        }
        p.Release(s);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop_observer = true;
  observer.join();

  EXPECT_TRUE(p.AllDone());
  EXPECT_EQ(p.Done(), kSize);
  int64_t wrong = 0;
  for (int64_t i = 0; i < kSize; ++i) wrong += written[i].load() != 1;
  EXPECT_EQ(wrong, 0);
  // Tiling: sorted by start, each segment ends where the next begins, boundaries on 64 KiB.
  auto snap = p.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0], (SegmentState{0, kSize, kSize}));
}

}  // namespace
}  // namespace dovrik::segfile
