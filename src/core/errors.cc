/*
 * Defines the shared sentinels and the rules that sort failures into kinds. HTTP statuses and
 * media reasons map to a kind, and a kind maps to a default retry decision. AsTaskError reduces
 * any error chain to one task error, building a new one through NewError when the chain carries
 * none. The Message overrides supply the text that Error shows for each record.
 */
#include "core/errors.h"

#include "core/json.h"

#include "core/context.h"

namespace dovrik::core {

// Callers match these by identity, not text, and no sentinel wraps another: Is(ErrTaskNotFound,
// ErrNotFound) is false. A second Error::New with the same text would not match either.
const Error ErrTaskNotFound = Error::New("task not found");
const Error ErrQueueNotFound = Error::New("queue not found");
const Error ErrGroupNotFound = Error::New("group not found");
const Error ErrNotFound = Error::New("not found");
const Error ErrInvalidState = Error::New("invalid state for this operation");
const Error ErrDuplicate = Error::New("duplicate");
const Error ErrConflict = Error::New("conflict");
const Error ErrUnauthorized = Error::New("unauthorized");
const Error ErrForbidden = Error::New("forbidden");
const Error ErrFeatureNotAvailable = Error::New("feature not available");
const Error ErrClosed = Error::New("engine closed");

bool DefaultRetryable(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kDNS:
    case ErrorKind::kProxy:
    case ErrorKind::kTimeout:
    case ErrorKind::kTorrent:
    case ErrorKind::kNetwork:
    case ErrorKind::kOffline:
    case ErrorKind::kDiskFull:
    case ErrorKind::kRateLimited:
    case ErrorKind::kServerError:
    case ErrorKind::kConnectionRefused:
      return true;
    // Kinds not listed above are final, so a newly added kind is not retried until it gets a case
    // here.
    default:
      return false;
  }
}

bool DefaultRetryable(std::string_view kind) {
  // Empty text does parse, as kNone, and ends in the default case like other final kinds.
  auto parsed = ParseEnum<ErrorKind>(kind);
  return parsed && DefaultRetryable(*parsed);
}

// For kind kServerError, code 503 and message "busy" the text is "server_error (503): busy".
std::string TaskError::Message() const {
  std::string out(ToString(kind));
  if (code != 0) out += fmt::format(" ({})", code);
  if (!message.empty()) out += ": " + message;
  return out;
}

std::string ErrorText(const std::shared_ptr<const TaskError>& err) {
  return err ? err->Message() : "<nil>";
}

// The result is still mutable so that the caller can fill in further fields, such as host or code,
// before sharing it.
std::shared_ptr<TaskError> NewError(ErrorKind kind, std::string op, std::string message,
                                    Error cause) {
  auto e = std::make_shared<TaskError>();
  e->kind = kind;
  e->op = std::move(op);
  e->message = std::move(message);
  e->retryable = DefaultRetryable(kind);
  e->at = SystemClock().Now();
  e->err = std::move(cause);
  return e;
}

std::shared_ptr<const TaskError> AsTaskError(const Error& err) {
  if (!err) return nullptr;
  // A record already in the chain wins over the sentinel checks below, so its kind, retry flag and
  // time are kept even when it wraps a cancellation.
  if (auto found = As<TaskError>(err)) return found;
  if (Is(err, ErrCanceled)) return NewError(ErrorKind::kCanceled, "", "canceled", err);
  if (Is(err, ErrDeadlineExceeded)) return NewError(ErrorKind::kTimeout, "", err.Message(), err);
  // The original error stays as the cause, so Is and As still reach everything beneath the new
  // record.
  return NewError(ErrorKind::kInternal, "", err.Message(), err);
}

// The exact cases come first because some 4xx codes are worth another try: 408, 425 and 429 are
// retryable, while 404 is not. Of the rest, 503 falls to the server error branch and 400 to plain
// kHTTP, which is final.
HTTPStatusClass HTTPStatusKind(int status) {
  switch (status) {
    case 401:
    case 407:
      return {ErrorKind::kAuthRequired, false};
    case 403:
      return {ErrorKind::kForbidden, false};
    case 404:
    case 410:
      return {ErrorKind::kNotFound, false};
    case 408:
      return {ErrorKind::kTimeout, true};
    case 416:
      return {ErrorKind::kRangeNotSatisfiable, false};
    case 425:
    case 429:
      return {ErrorKind::kRateLimited, true};
    default:
      if (status >= 500) return {ErrorKind::kServerError, true};
      return {ErrorKind::kHTTP, false};
  }
}

ErrorKind MediaErrorKind(std::string_view reason) {
  struct Row {
    std::string_view reason;
    ErrorKind kind;
  };
  static constexpr Row kRows[] = {
      {"login_required", ErrorKind::kAuthRequired},  {"bot_check", ErrorKind::kAuthRequired},
      {"age_restricted", ErrorKind::kAuthRequired},  {"private", ErrorKind::kAuthRequired},
      {"browser_cookies", ErrorKind::kAuthRequired}, {"geo_restricted", ErrorKind::kForbidden},
      {"unavailable", ErrorKind::kNotFound},         {"drm", ErrorKind::kDRMProtected},
      {"unsupported_url", ErrorKind::kUnsupported},  {"extractor_failed", ErrorKind::kUnsupported},
      {"no_video_in_post", ErrorKind::kUnsupported}, {"not_live", ErrorKind::kUnsupported},
      {"tool_missing", ErrorKind::kToolMissing},     {"js_runtime_missing", ErrorKind::kToolMissing},
      {"rate_limited", ErrorKind::kRateLimited},     {"network", ErrorKind::kNetwork},
  };
  for (const Row& row : kRows) {
    // The match is exact and case-sensitive; several reasons share a kind, so the reason cannot be
    // recovered from it.
    if (row.reason == reason) return row.kind;
  }
  return ErrorKind::kNone;
}

std::string ValidationError::Message() const { return field + ": " + message; }

std::string DuplicateError::Message() const {
  return ErrDuplicate.Message() + ": existingId=" + existing;
}

// Linking to the sentinel here is what lets Is(err, ErrDuplicate) succeed, since Walk follows a
// record's Cause.
Error DuplicateError::Cause() const { return ErrDuplicate; }

std::string ExistingTaskID(const Error& err) {
  auto dup = As<DuplicateError>(err);
  return dup ? dup->existing : std::string();
}

}  // namespace dovrik::core

// DuplicateError has no Fields and gets no codec here, unlike the ListedFile entries it holds.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskError);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ValidationError);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ListedFile);
