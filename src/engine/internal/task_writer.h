// Persistence of task records: the one path through which live tasks reach the store, with its
// version rules, and the group commit that lets tasks finishing together share one transaction.
// It owns the persist and group locks; the live table hands it copies and never holds mu_ while
// a write runs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "engine/entry.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
struct EngineTesting;
}

namespace dovrik::engine::internal {

class TaskWriter {
 public:
  using Then = std::function<void(const core::Result<void>&)>;

  // store and log outlive the writer.
  TaskWriter(store::Store* store, const core::Logger& log) : store_(store), log_(log) {}

  // Writes the items' copies in one transaction, skipping removed entries and versions not newer
  // than what is stored; without a cipher (or when the store refuses secrets) the copies lose
  // their secrets. Logged "cannot persist tasks" and returned on failure.
  core::Result<void> Write(const core::Context& ctx, std::vector<PersistItem> items)
      EXCLUDES(group_mu_, persist_lock);
  // When a write is under way, take() gives the items and what to do once they are written, which
  // that write's caller writes next; true then. False, without calling take, when no write is
  // under way.
  bool HandToRunningWrite(const std::function<std::pair<std::vector<PersistItem>, Then>()>& take)
      EXCLUDES(group_mu_);
  // The entry's task stays gone from the store: no later copy of it is written.
  void MarkRemoved(Entry& entry) EXCLUDES(persist_lock);

  // Serializes task-record writes and guards Entry::persisted: held to read what is stored.
  core::Mutex& persist_mu() RETURN_CAPABILITY(persist_lock) { return persist_mu_; }

 private:
  friend struct engine::EngineTesting;
  struct Waiter;

  // One transaction for the items of every Write call waiting.
  core::Result<void> WriteItems(const core::Context& ctx, std::vector<PersistItem*> items)
      REQUIRES(persist_lock);

  store::Store* const store_;
  const core::Logger& log_;

  // group_mu_ is let go before persist_mu_ is taken; neither is taken with the live table's mu_.
  core::Mutex group_mu_ ACQUIRED_BEFORE(persist_lock);
  core::Mutex persist_mu_;
  // Write calls that come while a write is under way queue here, and the next of them writes all
  // queued items in one transaction.
  core::CondVar group_cv_;
  std::vector<Waiter*> group_queue_ GUARDED_BY(group_mu_);
  bool group_writing_ GUARDED_BY(group_mu_) = false;
};

}  // namespace dovrik::engine::internal
