/*
 * Checks the error-to-answer mapping with a table of errors and their expected status, code,
 * message, field and kind, then checks the JSON form of the body. Rows that match two rules at
 * once pin down which rule goes first, so they are the ones to look at when the rules are
 * reordered. Each expected text is written out in full, so a change in how the core library words
 * or joins its errors shows up here too.
 */
#include "apiutil/error_body.h"

#include <gtest/gtest.h>

#include "apiutil/http.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::apiutil {
namespace {

using core::Error;
using core::ErrorKind;

// Builds a task error with an optional cause below it, which lets a row hold two matching rules in
// one error. The fixed "probe" appears in no expected message: kind kCanceled with the text
// "canceled" reads "canceled: canceled".
Error TaskErr(ErrorKind kind, std::string message, Error cause = {}) {
  return Error(core::NewError(kind, "probe", std::move(message), std::move(cause)));
}

// Runs every row through ErrorResponse and compares all five parts of the answer, so a code that
// leaks a field or kind it should leave empty fails as well.
TEST(ErrorResponse, EveryRule) {
  struct Row {
    const char* name;
    Error err;
    int status;
    std::string code;
    std::string message;
    // The defaults let a row stop after its message. A task error row has a kind but no field, so
    // it must write "" for the field to reach the kind.
    std::string field = "";
    std::string kind = "";
  };
  // Kept as a pointer to the detail so that its code can be set before a row turns it into an
  // Error. The 503 shows up in the expected message, "server_error (503): ...", but the status
  // stays 502 because it follows from the kind.
  auto server = core::NewError(ErrorKind::kServerError, "probe", "503 Service Unavailable");
  server->code = 503;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Must run before the rows are built: ctx.Err() is read there once, and before the cancellation
  // it would hold no error, which answers 200.
  cancel();

  // Wrapping shows in some answers and not in others. ErrInvalidState wrapped with "pause" keeps
  // the prefix in its message, but a validation error wrapped with "add task" answers just
  // "required", and a wrapped cancellation answers the fixed "request canceled". A deadline
  // matches none of the rules and falls through to 500.
  const Row rows[] = {
      {"no error", Error(), 200, "", ""},
      {"body too large, wrapped", core::Wrap(ErrBodyTooLarge, "read the list"), 413,
       "invalid_input", "request body too large", "body"},
      {"validation error", core::InvalidError("options.connections", "must be at most {}", 32), 400,
       "invalid_input", "must be at most 32", "options.connections"},
      {"wrapped validation error", core::Wrap(core::InvalidError("url", "required"), "add task"),
       400, "invalid_input", "required", "url"},
      {"validation error before a sentinel",
       core::Join({core::ErrConflict, core::InvalidError("name", "required")}), 400,
       "invalid_input", "required", "name"},
      {"task not found", core::ErrTaskNotFound, 404, "not_found", "task not found"},
      {"task not found with its id, wrapped twice",
       core::Wrap(core::Annotate(core::ErrTaskNotFound, "abc123"), "load"), 404, "not_found",
       "load: task not found: abc123"},
      {"queue not found", core::Annotate(core::ErrQueueNotFound, "q1"), 404, "not_found",
       "queue not found: q1"},
      {"group not found", core::ErrGroupNotFound, 404, "not_found", "group not found"},
      {"not found", core::Wrap(core::ErrNotFound, "credential"), 404, "not_found",
       "credential: not found"},
      {"invalid state", core::Wrap(core::ErrInvalidState, "pause"), 409, "invalid_state",
       "pause: invalid state for this operation"},
      {"duplicate", core::ErrDuplicate, 409, "duplicate", "duplicate"},
      {"conflict", core::Annotate(core::ErrConflict, "the main queue cannot be deleted"), 409,
       "conflict", "conflict: the main queue cannot be deleted"},
      {"unauthorized", core::Annotate(core::ErrUnauthorized, "wrong password"), 401, "unauthorized",
       "unauthorized: wrong password"},
      {"forbidden", core::ErrForbidden, 403, "forbidden", "forbidden"},
      {"feature not available", core::Wrap(core::ErrFeatureNotAvailable, "torrent"), 501,
       "not_available", "torrent: feature not available"},
      {"closed", core::ErrClosed, 503, "closed", "engine closed"},
      {"the first sentinel of a joined error",
       core::Join({core::ErrForbidden, core::ErrTaskNotFound}), 404, "not_found",
       "forbidden\ntask not found"},
      {"sentinel below a task error", TaskErr(ErrorKind::kNotFound, "gone", core::ErrTaskNotFound),
       404, "not_found", "not_found: gone"},
      {"task error canceled", TaskErr(ErrorKind::kCanceled, "canceled"), 499, "task_error",
       "canceled: canceled", "", "canceled"},
      {"task error canceled over a cancellation",
       TaskErr(ErrorKind::kCanceled, "canceled", core::ErrCanceled), 499, "task_error",
       "canceled: canceled", "", "canceled"},
      {"task error unsafe_path", TaskErr(ErrorKind::kUnsafePath, "name leaves its folder"), 400,
       "task_error", "unsafe_path: name leaves its folder", "", "unsafe_path"},
      {"task error invalid_input", TaskErr(ErrorKind::kInvalidInput, "invalid URL"), 400,
       "task_error", "invalid_input: invalid URL", "", "invalid_input"},
      {"task error unsupported", TaskErr(ErrorKind::kUnsupported, "no handler"), 422, "task_error",
       "unsupported: no handler", "", "unsupported"},
      {"task error drm_protected", TaskErr(ErrorKind::kDRMProtected, "drm"), 422, "task_error",
       "drm_protected: drm", "", "drm_protected"},
      {"task error tool_missing", TaskErr(ErrorKind::kToolMissing, "ffmpeg"), 424, "task_error",
       "tool_missing: ffmpeg", "", "tool_missing"},
      {"wrapped task error not_found is no sentinel",
       core::Wrap(TaskErr(ErrorKind::kNotFound, "404 Not Found"), "probe https://e.com/f"), 502,
       "task_error", "not_found: 404 Not Found", "", "not_found"},
      {"task error with a code", core::Wrap(Error(server), "task t1"), 502, "task_error",
       "server_error (503): 503 Service Unavailable", "", "server_error"},
      {"task error over a validation error is the validation error",
       TaskErr(ErrorKind::kInvalidInput, "bad", core::InvalidError("url", "required")), 400,
       "invalid_input", "required", "url"},
      {"cancellation", core::ErrCanceled, 499, "canceled", "request canceled"},
      {"wrapped cancellation", core::Wrap(core::ErrCanceled, "read body"), 499, "canceled",
       "request canceled"},
      {"a cancelled context's error", ctx.Err(), 499, "canceled", "request canceled"},
      {"deadline is no cancellation here", core::Wrap(core::ErrDeadlineExceeded, "probe"), 500,
       "internal", "probe: context deadline exceeded"},
      {"anything else", core::Wrap(Error::New("disk exploded"), "save"), 500, "internal",
       "save: disk exploded"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure, since the expectations below share the same source lines
    // for all rows.
    SCOPED_TRACE(row.name);
    ErrorAnswer got = ErrorResponse(row.err);
    // EXPECT rather than ASSERT, so one wrong part hides neither the other parts nor the rows that
    // follow.
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body.error, row.code);
    EXPECT_EQ(got.body.message, row.message);
    EXPECT_EQ(got.body.field, row.field);
    EXPECT_EQ(got.body.kind, row.kind);
  }
}

// Covers both directions of the JSON form: which members are written, and that a body without the
// optional ones can be read back.
TEST(ErrorBody, LeavesOutEmptyFieldAndKind) {
  // The error and message members are written even when empty; the two optional ones disappear.
  EXPECT_EQ(core::DumpJson(core::ToJson(ErrorBody{})), R"({"error":"","message":""})");
  // The initializers are positional, in the order error, message, field, kind, so reordering the
  // struct's members would change what these lines mean.
  EXPECT_EQ(core::DumpJson(core::ToJson(ErrorBody{"invalid_input", "required", "url", ""})),
            R"({"error":"invalid_input","message":"required","field":"url"})");
  EXPECT_EQ(core::DumpJson(core::ToJson(ErrorBody{"task_error", "io: x", "", "io"})),
            R"({"error":"task_error","message":"io: x","kind":"io"})");

  // Even strict reading accepts a body without field and kind, which it must, because the writer
  // leaves them out when empty.
  auto back = core::FromJson<ErrorBody>(
      *core::ParseJson(R"({"error":"closed","message":"engine closed"})"), {.strict = true});
  // Stops the test here on a failed read, as the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->error, "closed");
  EXPECT_EQ(back->message, "engine closed");
  EXPECT_TRUE(back->field.empty());
}

}  // namespace
}  // namespace dovrik::apiutil
