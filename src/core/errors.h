// The error shapes that cross every boundary: task errors (what a transfer or file operation failed
// with, and whether to retry), validation errors (which input member is wrong), and the shared
// sentinels that callers test with Is().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/enum_names.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::core {

enum class ErrorKind {
  kNone,  // the empty kind: no kind decided yet
  kCanceled,
  kTimeout,
  kInternal,
  kDNS,
  kProxy,
  kTLS,
  kNetwork,
  kOffline,
  kConnectionRefused,
  kDiskFull,
  kPermission,
  kRateLimited,
  kServerError,
  kAuthRequired,
  kForbidden,
  kNotFound,
  kRangeNotSatisfiable,
  kHTTP,
  kTorrent,
  kUnsupported,
  kIO,
  kInvalidInput,
  kCorrupted,
  kToolMissing,
  kUnsafePath,
  kDRMProtected,
  kNotResumable,
  kChecksumMismatch,
  kFileChanged,
  kQuotaExceeded,  // a data quota of the schedules is used up
  kPlugin,         // a plugin failed or could not start
};

template <>
struct EnumNames<ErrorKind> {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "canceled",
      "timeout",
      "internal",
      "dns",
      "proxy",
      "tls",
      "network",
      "offline",
      "connection_refused",
      "disk_full",
      "permission",
      "rate_limited",
      "server_error",
      "auth_required",
      "forbidden",
      "not_found",
      "range_not_satisfiable",
      "http",
      "torrent",
      "unsupported",
      "io",
      "invalid_input",
      "corrupted",
      "tool_missing",
      "unsafe_path",
      "drm_protected",
      "not_resumable",
      "checksum_mismatch",
      "file_changed",
      "quota_exceeded",
      "plugin",
  };
};

// Whether a failure of this kind may succeed when tried again.
bool DefaultRetryable(ErrorKind kind);
// The same for a kind given as text; texts that are no kind are not retryable.
bool DefaultRetryable(std::string_view kind);

// A failure that belongs to a task. Held by pointer and filled in before it is shared: the record
// found in an error chain is the record itself, seen by every holder of the chain, so it is only
// read from then on. To change a field of a shared one, derive a new record with With().
struct TaskError final : ErrorDetail {
  ErrorKind kind = ErrorKind::kNone;
  int64_t code = 0;
  std::string message;
  std::string op;
  std::string host;
  bool retryable = false;
  int64_t retry_after_ms = 0;
  Time at{};
  // Why the external tool behind the failure failed ("login_required", "drm", ...), for answers
  // that name it; empty when none applies; never written to JSON.
  std::string reason;
  Error err;  // the cause; never written to JSON

  // "kind (code): message", leaving out the code when 0 and ": message" when empty.
  std::string Message() const override;
  Error Cause() const override { return err; }
  std::chrono::milliseconds RetryAfter() const { return std::chrono::milliseconds(retry_after_ms); }

  // A new record like this one with edit applied to it; this one stays as every holder sees it.
  template <class Fn>
  std::shared_ptr<TaskError> With(Fn&& edit) const {
    auto out = std::make_shared<TaskError>(*this);
    std::forward<Fn>(edit)(*out);
    return out;
  }

  template <class V>
  void Fields(V& v) {
    v("kind", kind);
    v("code", code, kOmitEmpty);
    v("message", message);
    v("op", op, kOmitEmpty);
    v("host", host, kOmitEmpty);
    v("retryable", retryable);
    v("retryAfterMs", retry_after_ms, kOmitEmpty);
    v("at", at);
  }
};

// The text of a task error, "<nil>" for none.
std::string ErrorText(const std::shared_ptr<const TaskError>& err);

// A new task error of kind, retryable by DefaultRetryable, made now.
std::shared_ptr<TaskError> NewError(ErrorKind kind, std::string op, std::string message,
                                    Error cause = Error());

// The task error of err: the one found along its chain; else a new one of kind canceled (message
// "canceled"), timeout (a passed deadline) or internal, with err as cause. Null for no error.
std::shared_ptr<const TaskError> AsTaskError(const Error& err);

struct HTTPStatusClass {
  ErrorKind kind;
  bool retryable;
};
HTTPStatusClass HTTPStatusKind(int status);

// The kind for a failure reason of the media service; kNone for an unknown reason.
ErrorKind MediaErrorKind(std::string_view reason);

// A refused input: the dotted path of the member and what is wrong with it.
struct ValidationError final : ErrorDetail {
  ValidationError() = default;
  ValidationError(std::string field_path, std::string text)
      : field(std::move(field_path)), message(std::move(text)) {}
  std::string field;
  std::string message;

  // "field: message"
  std::string Message() const override;

  template <class V>
  void Fields(V& v) {
    v("field", field);
    v("message", message);
  }
};

// A validation error of field with a formatted message.
template <class... Args>
Error InvalidError(std::string field, fmt::format_string<Args...> format, Args&&... args) {
  return Error(std::make_shared<ValidationError>(std::move(field),
                                                 fmt::format(format, std::forward<Args>(args)...)));
}

// The refusal of an add whose link is already a task (Is(err, ErrDuplicate) holds): the
// existing task's id travels with the error, so callers read it here, never from the text.
// One file of a document (a Metalink) whose link is already a task.
struct ListedFile {
  std::string name;  // the file's name in the document
  std::string url;   // redacted
  std::string existing_id;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("url", url);
    v("existingId", existing_id);
  }
};

struct DuplicateError final : ErrorDetail {
  explicit DuplicateError(std::string id, std::vector<ListedFile> files = {})
      : existing(std::move(id)), listed(std::move(files)) {}
  std::string existing;
  // For a document whose every file is already a task: those files, existing first.
  std::vector<ListedFile> listed;
  // "duplicate: existingId=<id>"
  std::string Message() const override;
  Error Cause() const override;
};

// The id of the existing task that err (or an error it wraps) refuses a duplicate for; empty when
// none is carried.
std::string ExistingTaskID(const Error& err);

// Shared sentinels, compared with Is().
extern const Error ErrTaskNotFound;         // "task not found"
extern const Error ErrQueueNotFound;        // "queue not found"
extern const Error ErrGroupNotFound;        // "group not found"
extern const Error ErrNotFound;             // "not found"
extern const Error ErrInvalidState;         // "invalid state for this operation"
extern const Error ErrDuplicate;            // "duplicate"
extern const Error ErrConflict;             // "conflict"
extern const Error ErrUnauthorized;         // "unauthorized"
extern const Error ErrForbidden;            // "forbidden"
extern const Error ErrFeatureNotAvailable;  // "feature not available"
extern const Error ErrClosed;               // "engine closed"

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::TaskError);
DOVRIK_JSON_CODEC(dovrik::core::ValidationError);
DOVRIK_JSON_CODEC(dovrik::core::ListedFile);
