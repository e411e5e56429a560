// The one JSON error body of the API and the one table that turns any error into its HTTP answer.
//
// Every error answer of the API server and of the feature modules goes through ErrorResponse, so a
// given error always gets the same status and code; the API client and the native host read the
// same body back. Pure functions, safe from any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::apiutil {

struct ErrorBody {
  std::string error;    // a stable code in lower snake case ("not_found", "task_error", ...)
  std::string message;  // English
  std::string field;    // the offending input member of a validation error
  std::string kind;     // the kind of a task error

  template <class V>
  void Fields(V& v) {
    v("error", error);
    v("message", message);
    v("field", field, core::kOmitEmpty);
    v("kind", kind, core::kOmitEmpty);
  }
};

struct ErrorAnswer {
  int status = 200;
  ErrorBody body;
};

// The answer to err, by the first rule that applies along its whole chain of causes: none 200;
// ErrBodyTooLarge 413 invalid_input on "body"; a validation error 400 invalid_input (its own
// message and field); the not-found sentinels 404 not_found; invalid state, duplicate and conflict
// 409; unauthorized 401; forbidden 403; feature not available 501 not_available; closed 503; a task
// error task_error with its kind (canceled 499, unsafe_path and invalid_input 400, unsupported and
// drm_protected 422, tool_missing 424, others 502); a cancellation 499 canceled "request canceled";
// anything else 500 internal. Sentinel and internal answers carry the error's whole message,
// wrapping context included.
ErrorAnswer ErrorResponse(const core::Error& err);

}  // namespace dovrik::apiutil

DOVRIK_JSON_CODEC(dovrik::apiutil::ErrorBody);
