// The typed forms of the shared state reads and writes and a log attribute helper, for the
// package's own files.
#pragma once

#include "automation/internal/messages.h"
#include "automation/internal/shared.h"
#include "core/json.h"

namespace dovrik::automation {

inline core::Attr TextAttr(std::string key, std::string_view value) {
  return core::Attr(std::move(key), core::Value(std::string(value)));
}

// The statuses of tasks that hold or wait for a transfer slot.
inline const std::vector<core::Status>& RunnableStatuses() {
  static const std::vector<core::Status> statuses = {core::Status::kActive, core::Status::kQueued,
                                                     core::Status::kWaiting,
                                                     core::Status::kScheduled};
  return statuses;
}

// The after-all-complete action is armed: allowed, and a power action.
inline bool AllCompleteArmed(const core::PowerSettings& p) {
  return p.allow && IsPowerAction(p.after_all_complete);
}

// The local date of t in zone, as 2026-03-31.
std::string LocalDateText(core::Time t, const platform::Zone& zone);

template <class T>
bool Shared::LoadJSON(std::string_view key, T& out) const {
  std::optional<core::Json> value = LoadValue(key);
  if (!value) return false;
  T decoded{};
  if (auto r = core::DecodeValue(*value, decoded, std::string(), {}); !r) {
    WarnState("automation: ignoring unreadable state", key, r.error());
    return false;
  }
  out = std::move(decoded);
  return true;
}

template <class T>
void Shared::SaveJSON(std::string_view key, const std::optional<T>& value) const {
  if (!value) return SaveValue(key, nullptr);
  core::Json encoded = core::ToJson(*value);
  SaveValue(key, &encoded);
}

}  // namespace dovrik::automation
