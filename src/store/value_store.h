// The values part of a Store: resume state per task, named key-value records and the counters
// kept among them. Reached as store.Values(); safe from any thread, as the store is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "store/internal/part.h"

namespace dovrik::store {

// Largest resume state and key-value record, both sizes included.
inline constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxValueBytes = 8 * 1024 * 1024;

class ValueStore : public internal::Part {
 public:
  using Part::Part;

  // Resume state: opaque bytes per stored task, at most kMaxStateBytes (validation error on
  // "state"); ErrTaskNotFound for a task without row. LoadState gives nullopt when there is none.
  [[nodiscard]] core::Result<void> SaveState(const core::Context& ctx, const core::TaskID& id,
                                             const core::Bytes& state);
  [[nodiscard]] core::Result<std::optional<core::Bytes>> LoadState(const core::Context& ctx,
                                                                   const core::TaskID& id);
  [[nodiscard]] core::Result<void> DeleteState(const core::Context& ctx, const core::TaskID& id);

  // Named records that outlive restarts: at most kMaxValueBytes per value; an empty key is refused
  // (before the size). GetKV gives nullopt for an unknown key.
  [[nodiscard]] core::Result<std::optional<core::Bytes>> GetKV(const core::Context& ctx,
                                                               std::string_view key);
  [[nodiscard]] core::Result<void> SetKV(const core::Context& ctx, std::string_view key,
                                         const core::Bytes& value);
  [[nodiscard]] core::Result<void> DeleteKV(const core::Context& ctx, std::string_view key);
  // Counters kept as decimal text in the key-value records. An increment reads and writes in one
  // write transaction, so concurrent increments never return the same value; an unusable, negative
  // or maximal stored value starts again at 1. Peek gives what the next increment would.
  [[nodiscard]] core::Result<int64_t> IncrementCounter(const core::Context& ctx,
                                                       std::string_view name);
  [[nodiscard]] core::Result<int64_t> PeekCounter(const core::Context& ctx, std::string_view name);
};

}  // namespace dovrik::store
