/*
 * Keeps a list of segments ordered by start, whose gaps and splits together cover the whole size.
 * The constructor turns finished ranges into segments, Split and Acquire cut them further, and
 * Release puts them back for the next worker. Inside a segment pos <= claim <= end holds as long
 * as holders commit only what they claimed: Claim moves the middle value, Commit the first, and a
 * split the last. The reporting methods walk the same list under the planner lock while writers
 * keep committing, so their totals can lag behind.
 */
#include "segfile/planner.h"

#include <algorithm>

namespace dovrik::segfile {

int64_t Segment::Remaining() const {
  int64_t r = End() - Pos();
  return r < 0 ? 0 : r;
}

Segment::Claimed Segment::Claim(int64_t n) {
  std::lock_guard lock(mu_);
  // A relaxed load is enough, since end_ changes only under mu_, which is held here.
  int64_t available = end_.load(std::memory_order_relaxed) - claim_;
  if (available < 1 || n < 1) return {claim_, 0};
  int64_t length = std::min(n, available);
  Claimed out{claim_, length};
  claim_ += length;
  return out;
}

void Segment::Rollback() {
  std::lock_guard lock(mu_);
  // The bytes [pos, claim) become claimable again, so the holder must have no write to them still
  // under way.
  claim_ = pos_.load(std::memory_order_acquire);
}

void Segment::SetSource(std::string label) {
  source_.store(std::make_shared<const std::string>(std::move(label)));
}

std::string Segment::Source() const {
  auto s = source_.load();
  return s ? *s : std::string();
}

bool Segment::Split(int64_t min_size, Range* cut) {
  std::lock_guard lock(mu_);
  int64_t end = end_.load(std::memory_order_relaxed);
  int64_t unclaimed = end - claim_;
  if (unclaimed < 2 * min_size) return false;
  // With claim 0 and end 1000000 the middle is 500000, which rounds down to 458752; the cut is
  // then [458752, 1000000).
  int64_t mid = claim_ + unclaimed / 2;
  mid -= mid % kSplitAlign;
  if (mid <= claim_ || end - mid < min_size) return false;
  end_.store(mid, std::memory_order_release);
  *cut = Range{mid, end};
  return true;
}

int64_t Segment::Unclaimed() {
  std::lock_guard lock(mu_);
  return end_.load(std::memory_order_relaxed) - claim_;
}

Planner::Planner(int64_t size, int64_t min_size, const std::vector<Range>& done)
    : size_(size), min_size_(std::max(min_size, kSplitAlign)) {
  std::vector<Range> clamped;
  clamped.reserve(done.size());
  for (Range r : done) {
    r.start = std::max<int64_t>(r.start, 0);
    r.end = std::min(r.end, size);
    clamped.push_back(r);
  }
  // Clamping can invert a range: [500, 600) with size 400 becomes [500, 400). MergeRanges drops
  // such ranges, and the loop below relies on its sorted, disjoint result.
  std::vector<Range> merged = MergeRanges(std::move(clamped));

  std::lock_guard lock(mu_);
  int64_t c = 0;
  const Range* prev = nullptr;
  for (const Range& r : merged) {
    // Each gap becomes one segment that starts where the done range before it starts. For size 400
    // with [0, 100) and [200, 300) done, this adds start 0, pos 100, end 200, and the tail adds
    // 200, 300, 400.
    if (c < r.start) AddLocked(prev ? prev->start : c, c, r.start, false);
    prev = &r;
    c = r.end;
  }
  if (c < size) {
    AddLocked(prev ? prev->start : c, c, size, false);
  } else if (prev) {
    // The last done range reaches the end of the file and has no gap behind it, so it gets a
    // complete segment of its own.
    AddLocked(prev->start, prev->end, prev->end, false);
  }
}

Segment* Planner::AddLocked(int64_t start, int64_t pos, int64_t end, bool assigned) {
  auto seg = std::unique_ptr<Segment>(new Segment(next_++, start, pos, end));
  seg->assigned_ = assigned;
  Segment* raw = seg.get();
  auto at =
      std::upper_bound(segs_.begin(), segs_.end(), start,
                       [](int64_t s, const std::unique_ptr<Segment>& x) { return s < x->start_; });
  // Growing the vector moves only the owning pointers, so segments handed out earlier stay where
  // they are.
  segs_.insert(at, std::move(seg));
  return raw;
}

void Planner::Split(int n) {
  std::lock_guard lock(mu_);
  while (true) {
    int incomplete = 0;
    Segment* chosen = nullptr;
    for (const auto& s : segs_) {
      if (s->Complete()) continue;
      ++incomplete;
      // An unassigned segment has claim equal to pos, so Remaining is also what can be cut off. On
      // a tie the earlier segment wins.
      if (!s->assigned_ && (chosen == nullptr || s->Remaining() > chosen->Remaining())) {
        chosen = s.get();
      }
    }
    if (incomplete >= n || chosen == nullptr) return;
    Range cut;
    if (!chosen->Split(min_size_, &cut)) return;
    AddLocked(cut.start, cut.start, cut.end, false);
  }
}

Segment* Planner::Acquire(bool steal) {
  std::lock_guard lock(mu_);
  for (const auto& s : segs_) {
    if (!s->assigned_ && !s->Complete()) {
      s->assigned_ = true;
      return s.get();
    }
  }
  if (!steal) return nullptr;
  Segment* victim = nullptr;
  int64_t best = 0;
  for (const auto& s : segs_) {
    if (!s->assigned_) continue;
    int64_t unclaimed = s->Unclaimed();
    if (unclaimed > best) {
      best = unclaimed;
      victim = s.get();
    }
  }
  if (victim == nullptr || best < 2 * min_size_) return nullptr;
  Range cut;
  // The holder may claim more after Unclaimed was read, so Split checks again under the segment
  // lock and may refuse.
  if (!victim->Split(min_size_, &cut)) return nullptr;
  return AddLocked(cut.start, cut.start, cut.end, true);
}

bool Planner::CanSteal() {
  std::lock_guard lock(mu_);
  for (const auto& s : segs_) {
    if (s->Complete()) continue;
    if (!s->assigned_) return true;
    if (s->Unclaimed() >= 2 * min_size_) return true;
  }
  return false;
}

void Planner::Release(Segment* segment) {
  if (segment == nullptr) return;
  // This comes before the flag is cleared; afterwards a new holder could already have claimed
  // bytes, and the rollback would hand them out twice.
  segment->Rollback();
  segment->SetSpeed(0);
  std::lock_guard lock(mu_);
  segment->assigned_ = false;
}

int64_t Planner::Done() {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& s : segs_) total += s->Done();
  return total;
}

int64_t Planner::DonePrefix() {
  std::lock_guard lock(mu_);
  int64_t at = 0;
  for (const auto& s : segs_) {
    if (s->start_ != at) break;
    at = s->Pos();
    if (at < s->End()) break;
  }
  return at;
}

bool Planner::AllDone() {
  std::lock_guard lock(mu_);
  return std::all_of(segs_.begin(), segs_.end(), [](const auto& s) { return s->Complete(); });
}

std::vector<SegmentState> Planner::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<SegmentState> out;
  for (const auto& s : segs_) {
    int64_t end = s->End();
    int64_t done = s->Pos() - s->start_;
    if (!out.empty()) {
      SegmentState& prev = out.back();
      // Joining needs a complete predecessor, because done counts from the start without gaps. A
      // full [0, 100) and a [100, 200) with 30 done become [0, 200) with 130.
      if (prev.done == prev.end - prev.start && prev.end == s->start_) {
        prev.end = end;
        prev.done += done;
        continue;
      }
    }
    out.push_back(SegmentState{s->start_, end, done});
  }
  return out;
}

std::vector<core::Segment> Planner::CoreSegments() {
  std::lock_guard lock(mu_);
  std::vector<core::Segment> out;
  for (const auto& s : segs_) {
    // Pos is read once, so done and active agree even if a commit lands in between.
    int64_t pos = s->Pos();
    int64_t end = s->End();
    core::Segment rec{.index = s->index_,
                      .start = s->start_,
                      .end = end,
                      .done = pos - s->start_,
                      .active = s->assigned_ && pos < end,
                      .speed = s->Speed(),
                      .source = s->Source()};
    if (!out.empty()) {
      const core::Segment& prev = out.back();
      if (prev.done == prev.end - prev.start && !prev.active && prev.end == s->start_) {
        rec.start = prev.start;
        rec.done += prev.done;
        // The later segment replaces the entry, so its index, speed and source are the ones shown.
        out.back() = std::move(rec);
        continue;
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace dovrik::segfile
