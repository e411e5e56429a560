/*
 * Maps an error to a status and a JSON body by trying rules in a fixed order, each one searching
 * the causes as well. The order decides the answer when several rules match, so moving a block
 * changes what clients see.
 */
#include "apiutil/error_body.h"

#include "core/json.h"

#include <string_view>

#include "apiutil/http.h"
#include "core/context.h"
#include "core/errors.h"

namespace dovrik::apiutil {

const core::Error ErrBodyTooLarge = core::Error::New("request body too large");

namespace {

struct SentinelRow {
  // Held by address, so building the table reads no sentinel's value; that happens when an error
  // is looked up.
  const core::Error* sentinel;
  int status;
  std::string_view code;
};

// In the order they are tried: an error that wraps two of them answers as the first.
const SentinelRow kSentinels[] = {
    {&core::ErrTaskNotFound, 404, "not_found"},
    {&core::ErrQueueNotFound, 404, "not_found"},
    {&core::ErrGroupNotFound, 404, "not_found"},
    {&core::ErrNotFound, 404, "not_found"},
    {&core::ErrInvalidState, 409, "invalid_state"},
    {&core::ErrDuplicate, 409, "duplicate"},
    {&core::ErrConflict, 409, "conflict"},
    {&core::ErrUnauthorized, 401, "unauthorized"},
    {&core::ErrForbidden, 403, "forbidden"},
    {&core::ErrFeatureNotAvailable, 501, "not_available"},
    {&core::ErrClosed, 503, "closed"},
};

// 499 is the status of a request the client gave up on (no standard code exists).
int TaskErrorStatus(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::kCanceled:
      return 499;
    case core::ErrorKind::kUnsafePath:
    case core::ErrorKind::kInvalidInput:
      return 400;
    case core::ErrorKind::kUnsupported:
    case core::ErrorKind::kDRMProtected:
      return 422;
    case core::ErrorKind::kToolMissing:
      return 424;
    default:
      // The kind alone decides: a task error of kind kNotFound gives 502 here, while a not-found
      // sentinel gives 404.
      return 502;
  }
}

}  // namespace

ErrorAnswer ErrorResponse(const core::Error& err) {
  if (!err) return {};
  if (core::Is(err, ErrBodyTooLarge)) {
    return {413, {"invalid_input", "request body too large", "body", ""}};
  }
  if (auto invalid = core::As<core::ValidationError>(err)) {
    return {400, {"invalid_input", invalid->message, invalid->field, ""}};
  }
  // The outer loop runs over the table, not the error: ErrForbidden joined before ErrTaskNotFound
  // still answers 404.
  for (const SentinelRow& row : kSentinels) {
    if (core::Is(err, *row.sentinel)) return {row.status, {std::string(row.code), err.Message()}};
  }
  // Takes the task error's own message, so context wrapped around it, such as "task t1", is
  // dropped.
  if (auto task = core::As<core::TaskError>(err)) {
    return {TaskErrorStatus(task->kind),
            {"task_error", task->Message(), "", std::string(core::ToString(task->kind))}};
  }
  // A canceled task error over ErrCanceled has already been answered as task_error.
  if (core::Is(err, core::ErrCanceled)) return {499, {"canceled", "request canceled"}};
  return {500, {"internal", err.Message()}};
}

}  // namespace dovrik::apiutil

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::apiutil::ErrorBody);
