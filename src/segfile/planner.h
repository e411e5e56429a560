// The segment planner of a segmented transfer: divides the bytes [0, size) of one download into
// segments, hands them to workers, and splits the busiest one when a free worker needs work. No
// byte is ever handed to two writers: a writer claims bytes of its segment before writing them, and
// a split only cuts off unclaimed bytes.
//
// Thread-safety: every method may be called from any thread. Writers use Claim/Commit/Rollback with
// one short per-segment lock and atomics, never the planner lock. Lock order: the planner lock
// before a segment lock. The planner owns its segments (it never removes one); workers hold plain
// pointers to the segments they acquired, valid as long as the planner lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task.h"
#include "segfile/resume_state.h"

namespace dovrik::segfile {

// Segment boundaries made by splits fall on multiples of this; also the floor of the minimum size.
inline constexpr int64_t kSplitAlign = 65536;

class Planner;

class Segment {
 public:
  struct Claimed {
    int64_t offset = 0;
    int64_t length = 0;
    friend bool operator==(const Claimed&, const Claimed&) = default;
  };

  // Creation number inside the planner (0, 1, 2 ... in the order made), not the position order.
  int64_t Index() const { return index_; }
  int64_t Start() const { return start_; }
  // Write frontier: [start, pos) is written and committed.
  int64_t Pos() const { return pos_.load(std::memory_order_acquire); }
  // Exclusive end; only shrinks, when a split cuts the segment.
  int64_t End() const { return end_.load(std::memory_order_acquire); }
  int64_t Done() const { return Pos() - start_; }
  int64_t Remaining() const;
  bool Complete() const { return Pos() >= End(); }

  // Reserves up to n bytes from the claim frontier. The caller writes exactly [offset,
  // offset+length) and then Commit(length), or Rollback. A length shorter than n means the segment
  // ends sooner (usually a split moved its end); (claim, 0) when nothing is left or n < 1.
  Claimed Claim(int64_t n);
  // Marks n claimed bytes as written.
  void Commit(int64_t n) { pos_.fetch_add(n, std::memory_order_acq_rel); }
  // Gives back claimed bytes that were not committed.
  void Rollback();

  void SetSource(std::string label);
  std::string Source() const;
  void SetSpeed(int64_t bytes_per_second) {
    speed_.store(bytes_per_second, std::memory_order_relaxed);
  }
  int64_t Speed() const { return speed_.load(std::memory_order_relaxed); }

 private:
  friend class Planner;
  Segment(int64_t index, int64_t start, int64_t pos, int64_t end)
      : index_(index), start_(start), pos_(pos), end_(end), claim_(pos) {}

  // Cuts off the back half of the unclaimed bytes, aligned down to kSplitAlign; the cut range is
  // [mid, old end). False when either part would fall below min_size.
  bool Split(int64_t min_size, Range* cut);
  // end - claim, read under the segment lock.
  int64_t Unclaimed();

  const int64_t index_;
  const int64_t start_;
  std::atomic<int64_t> pos_;
  std::atomic<int64_t> end_;  // written only under mu_
  std::atomic<int64_t> speed_{0};
  std::atomic<std::shared_ptr<const std::string>> source_;

  std::mutex mu_;  // guards claim_ and every change of end_
  int64_t claim_;

  bool assigned_ = false;  // guarded by the planner's mu_
};

class Planner {
 public:
  // A plan of size bytes with done (the ranges already written when resuming, possibly empty),
  // every done range attached to the front of the segment that follows it. min_size is raised to
  // kSplitAlign. A fresh download starts as one segment; size 0 without done ranges has none.
  Planner(int64_t size, int64_t min_size, const std::vector<Range>& done);

  int64_t MinSize() const { return min_size_; }

  // The initial division for n connections: repeatedly halves the largest unassigned incomplete
  // segment until n segments are incomplete or no split is possible.
  void Split(int n);

  // The first waiting segment, now held; with steal, when none waits, a new held segment cut off
  // the assigned segment with the most unclaimed bytes. Null when there is no work.
  Segment* Acquire(bool steal);
  // Whether Acquire(true) would find or make work now.
  bool CanSteal();
  // Gives a held segment back (its uncommitted claims rolled back, speed zeroed). Null is ignored.
  void Release(Segment* segment);

  // Bytes written and committed over all segments.
  int64_t Done();
  // How many bytes from 0 on are written and committed without a gap; they never change again.
  int64_t DonePrefix();
  // Whether every segment is complete (true without segments).
  bool AllDone();
  // The segments as resume-state entries, complete neighbours joined.
  std::vector<SegmentState> Snapshot();
  // The segments as the engine shows them, complete inactive predecessors merged in.
  std::vector<core::Segment> CoreSegments();

 private:
  Segment* AddLocked(int64_t start, int64_t pos, int64_t end, bool assigned);

  const int64_t size_;
  const int64_t min_size_;

  std::mutex mu_;  // guards segs_ (its order and membership), every assigned_ flag, next_
  std::vector<std::unique_ptr<Segment>> segs_;  // sorted by start
  int64_t next_ = 0;
};

// A planner as a factory function, for callers that keep it behind a pointer.
inline std::unique_ptr<Planner> NewPlanner(int64_t size, int64_t min_size,
                                           const std::vector<Range>& done) {
  return std::make_unique<Planner>(size, min_size, done);
}

}  // namespace dovrik::segfile
