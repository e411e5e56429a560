// Where automation keeps its runtime state between restarts: the task store's key-value table, or
// a map in memory when the daemon has no store. Implementations are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::automation {

class KVStore {
 public:
  virtual ~KVStore() = default;
  [[nodiscard]] virtual core::Result<void> DeleteKV(const core::Context& ctx,
                                                    std::string_view key) = 0;
  // Nothing for a key that is not stored.
  [[nodiscard]] virtual core::Result<std::optional<core::Bytes>> GetKV(const core::Context& ctx,
                                                                       std::string_view key) = 0;
  [[nodiscard]] virtual core::Result<void> SetKV(const core::Context& ctx, std::string_view key,
                                                 const core::Bytes& value) = 0;
};

// Never fails; nothing survives the process.
class MemKV final : public KVStore {
 public:
  core::Result<void> DeleteKV(const core::Context& ctx, std::string_view key) override;
  core::Result<std::optional<core::Bytes>> GetKV(const core::Context& ctx,
                                                 std::string_view key) override;
  core::Result<void> SetKV(const core::Context& ctx, std::string_view key,
                           const core::Bytes& value) override;

 private:
  std::mutex mu_;  // guards values_
  std::map<std::string, core::Bytes, std::less<>> values_;
};

// The task store's table; the store must outlive it.
class StoreKV final : public KVStore {
 public:
  explicit StoreKV(store::Store* store) : store_(store) {}
  core::Result<void> DeleteKV(const core::Context& ctx, std::string_view key) override;
  core::Result<std::optional<core::Bytes>> GetKV(const core::Context& ctx,
                                                 std::string_view key) override;
  core::Result<void> SetKV(const core::Context& ctx, std::string_view key,
                           const core::Bytes& value) override;

 private:
  store::Store* store_;
};

}  // namespace dovrik::automation
