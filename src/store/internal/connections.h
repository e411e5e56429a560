// What every part of a Store goes through: the writer connection and its lock, the two pools of
// read-only connections, the settings given at opening and the caches the parts share. One per
// Store, owned by it and handed to each part at construction; safe from any thread. Its methods
// are defined in store.cc, beside the connection settings they apply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "store/sqlite.h"

namespace dovrik::store {

// The connection a transaction function works on (inside the transaction the store began).
using Tx = Conn;
using TxFunc = std::function<core::Result<void>(Tx&)>;

namespace internal {

class MatchCache;

class Connections {
 public:
  Connections(std::string path, core::Logger logger, const core::Clock* clock);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Opening, in this order: the writer connection, its settings and the file's check (scan: the
  // full integrity scan too), then the reader pools. Abandon closes what a failed opening opened.
  core::Result<void> OpenWriter();
  core::Result<void> CheckIntegrity(const core::Context& ctx, bool scan);
  // The full scan on a connection of its own, while opening goes on; writes wait for it, and
  // Checked returns its outcome (at once when no scan runs). Closing stops it.
  void StartBackgroundCheck();
  core::Result<void> Checked(const core::Context& ctx);
  core::Result<void> OpenReaders(const core::Context& ctx);
  void Abandon();
  // Closes once; every call returns the result of that one closing. keep: the last connection
  // folds the write-ahead log into the file and refreshes the query planner's statistics.
  core::Result<void> Close(bool keep);
  // ErrClosed once closing began.
  core::Result<void> CheckClosed() const;

  // Runs fn inside one write transaction. fn's failure rolls back, runs on_abort (under the writer
  // lock) and is returned unchanged.
  core::Result<void> WriteTx(const core::Context& ctx, const TxFunc& fn,
                             const std::function<void()>& on_abort = {});
  // Runs fn on the writer under its lock, outside any transaction: for what manages its own
  // (the migrations) or must run outside one (VACUUM). It waits for the background scan, unless
  // opening: the migrations wait for it themselves before they change anything.
  core::Result<void> OnWriter(const std::function<core::Result<void>(Conn&)>& fn,
                              bool opening = false);
  // One read transaction on a reader (Read) or on a lookup connection without a map of the file
  // (Lookup).
  core::Result<void> Read(const core::Context& ctx, const TxFunc& fn);
  core::Result<void> Lookup(const core::Context& ctx, const TxFunc& fn);

  const std::string& Path() const { return path_; }
  const core::Logger& Logger() const { return logger_; }
  const core::Clock& Clock() const { return *clock_; }
  // Committed write transactions since opening.
  uint64_t WriteCount() const { return commits_.load(); }
  // The number of log rows per task, as last counted. Guarded by the writer lock: touched only
  // inside a function WriteTx or OnWriter runs.
  std::map<std::string, int64_t>& LogCounts() { return log_counts_; }
  // The matches of recent searches, reused while the searched texts stay as they were; it has its
  // own lock. Made with the reader pools.
  MatchCache& Matches() { return *matches_; }

 private:
  class ReaderPool;

  core::Result<void> ReadOn(ReaderPool& pool, const core::Context& ctx, const TxFunc& fn);
  void StopBackgroundCheck();

  // Set at construction.
  const std::string path_;
  const core::Logger logger_;
  const core::Clock* const clock_;

  // Guarded by wmu_: the writer connection, the log-count cache.
  std::mutex wmu_;
  Conn writer_;
  bool writer_ready_ = false;  // the connection settings are applied
  std::map<std::string, int64_t> log_counts_;

  std::unique_ptr<ReaderPool> readers_;
  std::unique_ptr<ReaderPool> lookups_;
  std::unique_ptr<MatchCache> matches_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> commits_{0};
  std::once_flag close_once_;
  core::Error close_err_;

  // The background scan: its outcome, once done, under check_mu_.
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  std::atomic<bool> check_done_{true};
  core::Error check_err_;
  std::function<void()> check_cancel_;
  std::thread checker_;
};

}  // namespace internal
}  // namespace dovrik::store
