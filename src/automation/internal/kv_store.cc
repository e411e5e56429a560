/*
 * Backs the runtime-state store in two ways. MemKV serves each call from one map under its mutex,
 * without using the context; StoreKV hands the call and its result through to the task store's
 * table unchanged.
 */
#include "automation/internal/kv_store.h"

#include "store/store.h"

namespace dovrik::automation {

core::Result<void> MemKV::DeleteKV(const core::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  // A key that is not stored still counts as deleted. The lookup comes first because map::erase
  // accepts a string_view directly only from C++23.
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return {};
}

core::Result<std::optional<core::Bytes>> MemKV::GetKV(const core::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<core::Bytes>();
  return std::optional<core::Bytes>(it->second);
}

core::Result<void> MemKV::SetKV(const core::Context&, std::string_view key,
                                const core::Bytes& value) {
  std::lock_guard lock(mu_);
  // The key is copied into an owned string, so the caller's view may end after the call.
  values_.insert_or_assign(std::string(key), value);
  return {};
}

core::Result<void> StoreKV::DeleteKV(const core::Context& ctx, std::string_view key) {
  return store_->Values().DeleteKV(ctx, key);
}

core::Result<std::optional<core::Bytes>> StoreKV::GetKV(const core::Context& ctx,
                                                        std::string_view key) {
  return store_->Values().GetKV(ctx, key);
}

core::Result<void> StoreKV::SetKV(const core::Context& ctx, std::string_view key,
                                  const core::Bytes& value) {
  return store_->Values().SetKV(ctx, key, value);
}

}  // namespace dovrik::automation
