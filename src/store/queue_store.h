// The queues part of a Store: queues and groups, stored whole; a queue's counts and a group's
// totals are computed from the task rows on every read (saved ones are dropped). Reached as
// store.Queues(); safe from any thread, as the store is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/queues.h"
#include "store/internal/part.h"

namespace dovrik::store {

class QueueStore : public internal::Part {
 public:
  using Part::Part;

  // Validation errors for a blank id (or queue name); ErrQueueNotFound / ErrGroupNotFound for
  // unknown ids.
  [[nodiscard]] core::Result<void> SaveQueue(const core::Context& ctx, const core::Queue& queue);
  [[nodiscard]] core::Result<core::Queue> GetQueue(const core::Context& ctx, std::string_view id);
  // By order, then name (ASCII case ignored), then id.
  [[nodiscard]] core::Result<std::vector<core::Queue>> ListQueues(const core::Context& ctx);
  // Moves the queue's tasks to main in the same transaction; deleting main is ErrConflict.
  [[nodiscard]] core::Result<void> DeleteQueue(const core::Context& ctx, std::string_view id);
  [[nodiscard]] core::Result<void> SaveGroup(const core::Context& ctx, const core::Group& group);
  [[nodiscard]] core::Result<core::Group> GetGroup(const core::Context& ctx, std::string_view id);
  // By creation time, then name (ASCII case ignored), then id.
  [[nodiscard]] core::Result<std::vector<core::Group>> ListGroups(const core::Context& ctx);
  // Detaches the group's tasks (they stay) in the same transaction.
  [[nodiscard]] core::Result<void> DeleteGroup(const core::Context& ctx, std::string_view id);

 private:
  core::Result<std::vector<core::Queue>> ReadQueues(const core::Context& ctx,
                                                    const std::string* id);
  core::Result<std::vector<core::Group>> ReadGroups(const core::Context& ctx,
                                                    const std::string* id);
};

}  // namespace dovrik::store
