// The piece-completion database: for every torrent task, one record per piece ("complete" or "not
// complete") and the payload root chosen for it, in one file shared by all torrent tasks of the
// daemon, completion.bolt in the torrent data folder. A task must never believe a piece complete
// whose data did not reach the disk, so a piece marked complete stays in memory until Commit,
// whose flush callback puts the piece's files on disk first, writes its "c" record. A record
// that outlived its data (a payload file cut short behind the daemon's back) is written "i" by
// MarkNotComplete when a run finds the file short, so that the stopped task stops listing it.
//
// The file is an SQLite database with a rollback journal (deleted after every commit), held by
// this process through a lock of its own on the file while it is open. Its two tables keep the
// layout of two key-value buckets: "completion" (namespace, 4-byte big-endian piece index, one byte
// "c" or "i") and "roots" (namespace, root in UTF-8; an empty value is a recorded root). A
// namespace is the task ID, "/" and the 40 hexadecimal digits of the info hash.
//
// Thread-safety: every method may be called from any thread. db_mu_ is the store's single writer
// (and serializes reads on the one connection); mu_ guards gen_ and pending_. The order is always
// db_mu_ before mu_; mu_ is never held during I/O or while a flush callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "platform/unique_fd.h"
#include "store/sqlite.h"

namespace dovrik::torrent {

inline constexpr std::string_view kCompletionFile = "completion.bolt";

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
  // Records in memory that the piece is complete; Commit writes it.
  void MarkComplete(std::string_view ns, uint32_t piece);
  // Writes "not complete" for the pieces at once, dropping their pending marks.
  [[nodiscard]] core::Result<void> MarkNotComplete(std::string_view ns,
                                                   const std::vector<uint32_t>& pieces);
  // Writes the namespace's pending pieces, in one transaction, after flush succeeded for them; a
  // failing flush or write writes nothing and keeps every entry pending. A piece marked again
  // while its commit runs stays pending for the next commit.
  [[nodiscard]] core::Result<void> Commit(std::string_view ns, const FlushFunc& flush);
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
  // Closes the file; entries not yet committed are dropped (their pieces are checked again).
  // Later calls fail.
  [[nodiscard]] core::Result<void> Close();

 private:
  // Piece -> the generation of its latest mark.
  using Marks = std::map<uint32_t, uint64_t>;
  CompletionDB(store::Conn conn, platform::UniqueFd lock)
      : conn_(std::move(conn)), lock_(std::move(lock)) {}
  // Writes the selected marks that still carry their generation as "c" and drops them from
  // memory once durable.
  core::Result<void> WritePending(std::string_view ns, const Marks& selection) EXCLUDES(db_mu_);

  core::Mutex db_mu_ ACQUIRED_BEFORE(mu_);  // the single writer
  store::Conn conn_ GUARDED_BY(db_mu_);
  platform::UniqueFd lock_ GUARDED_BY(db_mu_);  // the owner lock, held while open
  bool closed_ GUARDED_BY(db_mu_) = false;

  core::Mutex mu_;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Marks, std::less<>> pending_ GUARDED_BY(mu_);
};

}  // namespace dovrik::torrent
