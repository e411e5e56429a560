// The one thread that writes a segmented transfer's part file for all its connections. Writers
// at many offsets of one file queue on the file's inode lock in the kernel (on tmpfs they spin
// there), so the connections hand their filled buffers over instead and read on; the thread
// writes what has queued up in offset order, each contiguous run with one positional write, offers
// the written bytes to the digest (which hashes them from this very buffer when they continue
// what it has hashed), and only then commits them to their segments, so that a checkpoint never
// counts a byte that is not in the file yet.
//
// Writing in front order, the thread writes of the queued pieces first the one nearest the file's
// start: where it cannot keep up with the connections, it decides whose bytes go in, and the front
// ones make the written prefix grow while the transfer runs, so the digest hashes it beside the
// writes instead of hashing nearly the whole file after the last one. A piece waits at most
// kMaxHold, so that every connection goes on reading.
//
// Until Start, a connection writes its own buffers as it hands them over: one slow connection
// gains nothing from a thread of its own, and many slow downloads at once would each keep one.
//
// Thread-safety: Submit and Start may be called from any thread; a Ticket belongs to one
// connection, which has at most one buffer in flight through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "protocol/httpdl/prefix_digest.h"
#include "segfile/part_file.h"
#include "segfile/planner.h"

namespace dovrik::httpdl {

class PartWriter {
 public:
  // A connection's one buffer in flight.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Waits until the buffer handed over last is written and committed, or failed; the write's
    // error, once. Succeeds when nothing is in flight.
    core::Result<void> Wait();
    // Whether the buffer handed over last is still the writer's.
    bool InFlight();

   private:
    friend class PartWriter;
    std::mutex mu_;  // guards busy_, err_
    std::condition_variable cv_;
    bool busy_ = false;
    core::Error err_;
  };

  // Told of each piece once it is written, for a transfer that keeps its segments itself.
  class Committer {
   public:
    virtual void Commit(int64_t offset, int64_t length) = 0;

   protected:
    ~Committer() = default;
  };

  // The longest a piece waits behind pieces nearer the front.
  static constexpr std::chrono::milliseconds kMaxHold{50};

  // digest (may be null, must outlive the writer) is offered every piece written and poked once
  // the bytes of a batch are committed; front_first: the thread writes in front order.
  PartWriter(segfile::PartFile& pf, PrefixDigest* digest, bool front_first = false);
  // Writes what is still queued, then stops the thread.
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // Hands data over, claimed from seg at offset; it is committed to seg once written. The bytes
  // stay the caller's, untouched, until ticket.Wait returns; the ticket must not be in flight.
  void Submit(Ticket& ticket, segfile::Segment* seg, int64_t offset, std::string_view data);
  // The same, committed to committer, which must outlive the ticket's wait.
  void Submit(Ticket& ticket, Committer& committer, int64_t offset, std::string_view data);

  // Starts the writing thread unless it runs already: for several connections, or one fast
  // enough that its writes would hold up its reads. Without threads left, writes stay inline.
  void Start();

 private:
  struct Piece {
    Ticket* ticket;
    segfile::Segment* seg;   // or, when null,
    Committer* committer;
    int64_t offset;
    std::string_view data;
    core::Error err;  // the write's, handed to the ticket
    std::chrono::steady_clock::time_point queued;
  };
  void Enqueue(Piece piece);
  void Loop(const std::stop_token& stop);
  // Moves the pieces to write next from queue_ into batch, in front order; mu_ held.
  void TakeFront(std::vector<Piece>& batch);
  void WriteBatch(std::span<Piece> batch);

  segfile::PartFile& pf_;
  PrefixDigest* const digest_;
  const bool front_first_;
  std::mutex mu_;  // guards queue_, threaded_; held by an inline write
  std::condition_variable_any wake_;
  std::vector<Piece> queue_;
  bool threaded_ = false;
  std::jthread thread_;
};

}  // namespace dovrik::httpdl
