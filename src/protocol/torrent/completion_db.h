// The piece-completion database: for every torrent task, one record per piece ("complete" or "not
// complete") and the payload root chosen for it, in one file shared by all torrent tasks of the
// daemon, completion.bolt in the torrent data folder. A task must never believe a piece complete
// whose data did not reach the disk, so changes collect in memory first: a "complete" record is
// written only by Commit, after its flush callback put the piece's files on disk; a piece that
// was complete and is about to be rewritten loses its record on disk (FlushReverts, called before
// every payload write) before the first new byte; "not complete" hints are written in batches
// (FlushHints, from the service's upkeep loop).
//
// The file is an SQLite database with a rollback journal (deleted after every commit), held by
// this process through a lock of its own on the file while it is open. Its two tables keep the
// layout of two key-value buckets: "completion" (namespace, 4-byte big-endian piece index, one byte
// "c" or "i") and "roots" (namespace, root in UTF-8; an empty value is a recorded root). A
// namespace is the task ID, "/" and the 40 hexadecimal digits of the info hash.
//
// Thread-safety: every method may be called from any thread. db_mu_ is the store's single writer
// (and serializes reads on the one connection); mu_ guards gen_ and pending_. The order is always
// db_mu_ before mu_; mu_ is never held during I/O or while a flush callback runs. reverts_ is
// changed under mu_ and read without it, so the common write path pays one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/unique_fd.h"
#include "store/sqlite.h"

namespace dovrik::torrent {

inline constexpr std::string_view kCompletionFile = "completion.bolt";

// Pending entries chosen for writing: namespace -> piece -> the generation seen.
using PendingSelection = std::map<std::string, std::map<uint32_t, uint64_t>>;

class CompletionDB {
 public:
  // What the database knows of one piece.
  struct Lookup {
    bool determined = false;
    bool complete = false;
    bool operator==(const Lookup&) const = default;
  };
  // Flushes to disk the payload files that hold the pieces (ascending).
  using FlushFunc = std::function<core::Result<void>(const std::vector<uint32_t>& pieces)>;

  // Opens dir/completion.bolt (dir made 0700, the file 0600), waiting at most 2 s for another
  // holder's lock. A damaged file is moved aside as "completion.bolt.corrupt-YYYYMMDDTHHMMSS"
  // (local time of clock) and a new one made. Failure: "open piece completion database: ...".
  [[nodiscard]] static core::Result<std::unique_ptr<CompletionDB>> Open(
      const std::string& dir, const core::Clock* clock = nullptr);
  ~CompletionDB();
  CompletionDB(const CompletionDB&) = delete;
  CompletionDB& operator=(const CompletionDB&) = delete;

  // A pending change answers first, else the file.
  [[nodiscard]] core::Result<Lookup> Get(std::string_view ns, uint32_t piece);
  // The file only.
  [[nodiscard]] core::Result<Lookup> GetDurable(std::string_view ns, uint32_t piece);
  // Records a change in memory. "Not complete" for a piece that was complete (pending or on file)
  // is a revert, written before the next payload write.
  [[nodiscard]] core::Result<void> Set(std::string_view ns, uint32_t piece, bool complete);
  // Writes the namespace's pending "complete" entries after flush succeeded for their pieces; a
  // failing flush writes nothing and keeps every entry pending.
  [[nodiscard]] core::Result<void> Commit(std::string_view ns, const FlushFunc& flush);
  // Writes the selected entries that still carry their generation, in one transaction, and drops
  // from memory those unchanged once it is durable. A failure writes nothing and keeps them.
  [[nodiscard]] core::Result<void> WritePending(const PendingSelection& selection);
  // Every pending "not complete" entry (only reverts when asked) with its generation.
  PendingSelection SnapshotIncomplete(bool reverts_only);
  // Writes every pending hint and revert.
  [[nodiscard]] core::Result<void> FlushHints();
  // Writes pending reverts; nothing (and no lock) when there are none.
  [[nodiscard]] core::Result<void> FlushReverts();
  // Whether the file holds a piece record of the namespace; a read failure counts as none.
  bool HasRecords(std::string_view ns);
  // One flag per piece below n: complete on file ("c") unless a pending change says otherwise.
  [[nodiscard]] core::Result<std::vector<bool>> CompletedPieces(std::string_view ns, int64_t n);
  // The recorded root, or none when no decision is recorded.
  [[nodiscard]] core::Result<std::optional<std::string>> Root(std::string_view ns);
  [[nodiscard]] core::Result<void> SetRoot(std::string_view ns, std::string_view root);
  // Every namespace that owns piece records or a root, sorted.
  [[nodiscard]] core::Result<std::vector<std::string>> Namespaces();
  // Removes the pending entries, records and roots of every namespace beginning with prefix (the
  // task ID and "/").
  [[nodiscard]] core::Result<void> ForgetPrefix(std::string_view prefix);
  // FlushHints, then closes the file; both errors joined. Later calls fail.
  [[nodiscard]] core::Result<void> Close();

  // How many pending entries are reverts (for the storage's write path and tests).
  int64_t PendingReverts() const { return reverts_.load(std::memory_order_acquire); }

 private:
  struct PendingVal {
    bool complete = false;
    bool revert = false;
    uint64_t gen = 0;
  };
  CompletionDB(store::Conn conn, platform::UniqueFd lock)
      : conn_(std::move(conn)), lock_(std::move(lock)) {}
  core::Result<Lookup> GetDurableLocked(std::string_view ns, uint32_t piece);
  core::Result<void> InTransaction(const std::function<core::Result<void>()>& fn);
  // Replaces the entry under mu_, keeping reverts_ in step.
  void PutLocked(PendingVal& slot, bool had, PendingVal next);

  std::mutex db_mu_;  // the single writer; guards conn_, lock_ and closed_
  store::Conn conn_;
  platform::UniqueFd lock_;  // the owner lock, held while open
  bool closed_ = false;

  std::atomic<int64_t> reverts_{0};
  std::mutex mu_;  // guards gen_ and pending_
  uint64_t gen_ = 0;
  std::map<std::string, std::map<uint32_t, PendingVal>, std::less<>> pending_;
};

}  // namespace dovrik::torrent
