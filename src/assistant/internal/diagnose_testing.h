// Records the diagnosis tests build their tasks from.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::assistant::testing {

inline const core::Time kCreated = core::Time(std::chrono::seconds(1'750'000'000));

inline std::shared_ptr<core::TaskError> MakeError(core::ErrorKind kind, int64_t code,
                                                  std::string message, bool retryable = false) {
  auto e = std::make_shared<core::TaskError>();
  e->kind = kind;
  e->code = code;
  e->message = std::move(message);
  e->retryable = retryable;
  return e;
}

// A failed task of one attempt, made at kCreated.
inline core::Task FailedTask(core::Kind kind, std::string url,
                             std::shared_ptr<core::TaskError> error) {
  core::Task t;
  t.kind = kind;
  t.url = std::move(url);
  t.status = core::Status::kFailed;
  t.error = std::move(error);
  t.attempts = 1;
  t.created_at = kCreated;
  return t;
}

inline core::LogEntry Line(std::string level, std::string message) {
  return core::LogEntry{.level = std::move(level), .message = std::move(message)};
}

}  // namespace dovrik::assistant::testing
