/*
 * Puts buffers from several connections into one part file, in the submitting thread at first and
 * on the writing thread once Start has got one. Both ways end in WriteBatch, which orders the
 * pieces, joins neighbours into runs, commits what went in and then releases the tickets. A
 * write's failure travels from the piece to its ticket, where Wait picks it up.
 */
#include "protocol/httpdl/part_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <system_error>

namespace dovrik::httpdl {

core::Result<void> PartWriter::Ticket::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  if (core::Error err = std::exchange(err_, core::Error())) return core::Fail(std::move(err));
  return {};
}

bool PartWriter::Ticket::InFlight() {
  std::lock_guard lock(mu_);
  return busy_;
}

PartWriter::PartWriter(segfile::PartFile& pf, PrefixDigest* digest, bool front_first)
    : pf_(pf), digest_(digest), front_first_(front_first) {}

void PartWriter::Start() {
  std::lock_guard lock(mu_);
  if (threaded_) return;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    // Set only once the thread exists, so after a failed start Enqueue never queues a piece that
    // nobody would take.
    threaded_ = true;
  } catch (const std::system_error&) {
    // Out of threads: each connection goes on writing its own buffers.
  }
}

PartWriter::~PartWriter() {
  if (!thread_.joinable()) return;
  // The request also ends the wait in Loop, which returns only when it finds the queue empty.
  thread_.request_stop();
  thread_.join();
}

void PartWriter::Submit(Ticket& ticket, segfile::Segment* seg, int64_t offset,
                        std::string_view data) {
  Enqueue(Piece{&ticket, seg, nullptr, offset, data, {}, {}});
}

void PartWriter::Submit(Ticket& ticket, Committer& committer, int64_t offset,
                        std::string_view data) {
  Enqueue(Piece{&ticket, nullptr, &committer, offset, data, {}, {}});
}

void PartWriter::Enqueue(Piece piece) {
  {
    // Marked busy before the writer can see the piece: done later, this could overwrite the
    // writer's release and leave Wait blocked for good.
    std::lock_guard lock(piece.ticket->mu_);
    piece.ticket->busy_ = true;
    piece.ticket->err_ = core::Error();
  }
  {
    std::lock_guard lock(mu_);
    if (!threaded_) {
      // Under the lock: one batch at a time, as on the thread.
      WriteBatch(std::span<Piece>(&piece, 1));
      return;
    }
    piece.queued = std::chrono::steady_clock::now();
    queue_.push_back(piece);
  }
  wake_.notify_one();
}

void PartWriter::Loop(const std::stop_token& stop) {
  std::vector<Piece> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopped with nothing left
      if (front_first_) {
        TakeFront(batch);
      } else {
        // The queue gets the cleared batch's storage back, so the two vectors reuse their
        // capacity.
        batch.swap(queue_);
      }
    }
    // Written without mu_, so connections can queue more meanwhile.
    WriteBatch(batch);
    batch.clear();
  }
}

void PartWriter::TakeFront(std::vector<Piece>& batch) {
  std::sort(queue_.begin(), queue_.end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // Needs a non-empty queue. With pieces of 100 bytes at 0, 50 at 100 and 10 at 400, run becomes 2
  // and end 150; the piece at 400 stays queued unless it has waited kMaxHold.
  size_t run = 1;
  int64_t end = queue_[0].offset + static_cast<int64_t>(queue_[0].data.size());
  while (run < queue_.size() && queue_[run].offset == end) {
    end += static_cast<int64_t>(queue_[run].data.size());
    ++run;
  }
  const auto held_since = std::chrono::steady_clock::now() - kMaxHold;
  size_t kept = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (i < run || queue_[i].queued <= held_since) {
      batch.push_back(std::move(queue_[i]));
    } else {
      // Index 0 is always taken, so kept is below i here and no piece is moved onto itself.
      queue_[kept++] = std::move(queue_[i]);
    }
  }
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
}

void PartWriter::WriteBatch(std::span<Piece> batch) {
  std::sort(batch.begin(), batch.end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // On the stack: a connection writing its own buffers, one 64 KiB piece after another, makes
  // no allocation per write.
  std::array<std::string_view, segfile::kMaxWriteRun> run;
  for (size_t i = 0; i < batch.size();) {
    // Pieces that continue each other, from neighbouring segments too, go in one write.
    size_t j = i + 1;
    int64_t end = batch[i].offset + static_cast<int64_t>(batch[i].data.size());
    while (j < batch.size() && batch[j].offset == end && j - i < segfile::kMaxWriteRun) {
      end += static_cast<int64_t>(batch[j].data.size());
      ++j;
    }
    for (size_t k = i; k < j; ++k) run[k - i] = batch[k].data;
    if (auto wrote = pf_.WriteRunAt(std::span(run.data(), j - i), batch[i].offset); !wrote) {
      // The whole run shares the error and none of it is committed; later runs are still tried.
      for (size_t k = i; k < j; ++k) batch[k].err = wrote.error();
    } else {
      for (size_t k = i; k < j; ++k) {
        if (digest_) digest_->Offer(batch[k].offset, batch[k].data);
        const auto length = static_cast<int64_t>(batch[k].data.size());
        if (batch[k].seg) {
          batch[k].seg->Commit(length);
        } else {
          batch[k].committer->Commit(batch[k].offset, length);
        }
      }
    }
    i = j;
  }
  // After the commits, so that a prefix read on this poke can already count them.
  if (digest_) digest_->Poke();
  // Tickets are released last, because a connection may refill its buffer as soon as busy_ is
  // false, and the digest reads from it until then.
  for (size_t k = 0; k < batch.size(); ++k) {
    Ticket& t = *batch[k].ticket;
    {
      std::lock_guard lock(t.mu_);
      t.busy_ = false;
      t.err_ = std::move(batch[k].err);
    }
    t.cv_.notify_all();
  }
}

}  // namespace dovrik::httpdl
