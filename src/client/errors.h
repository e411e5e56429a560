// The error shapes of the API client, so that callers can tell apart a daemon that does not run
// (ErrDaemonNotRunning), one that did not answer (ErrDaemonUnreachable, carried by every
// TransportError), an unreadable token (ErrTokenInvalid), a refusal by the daemon (APIError) and a
// refusal of the arguments before anything was sent (core::ValidationError).
//
// An APIError matches the core sentinels its status and code stand for (ErrTaskNotFound for a 404
// of a task route, ErrDuplicate for a 409 "duplicate", ...) with core::Is, through any wrapping.
// Everything here is an immutable value, safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/errors.h"
#include "core/task.h"
#include "core/media_info.h"

namespace dovrik::client {

// "Dovrik daemon is not running": the very value of config::ErrDaemonNotRunning.
extern const core::Error& ErrDaemonNotRunning;
// "Dovrik daemon is not reachable": matched by every TransportError.
extern const core::Error ErrDaemonUnreachable;
// "Dovrik API token is missing or invalid": wrapped by every failure to read the token file.
extern const core::Error ErrTokenInvalid;
// "the Dovrik daemon's port is held by another user's program": a connection refused before
// anything was sent, since its listener is not of this user; carried by a TransportError.
extern const core::Error ErrForeignListener;
// "Dovrik desktop app is not registered": wrapped by every failure to find the desktop application.
extern const core::Error ErrDesktopNotRegistered;

// One answer of the daemon with a status outside 200 to 299.
struct APIError final : core::ErrorDetail {
  int status = 0;
  std::string code;     // the body's "error", else CodeForStatus(status)
  std::string message;  // the body's "message", else the status's reason phrase
  std::string field;    // the input field at fault, a dotted path
  core::ErrorKind kind = core::ErrorKind::kNone;  // for code task_error
  core::TaskID existing_id;                        // for code duplicate
  std::vector<core::ListedFile> skipped;  // for a document whose every file is already a task
  std::string reason;
  std::vector<core::MediaAttempt> attempts;  // the body's details.attempts
  std::string method;
  std::string path;  // with "/api/v1", without the query: /api/v1/tasks/abc

  // "dovrik api: GET /api/v1/tasks/abc: 404 not_found: task not found (field f)"; the message and
  // the field part only when not empty.
  std::string Message() const override;
  // The core sentinels this answer matches (see Matches), joined.
  core::Error Cause() const override;

  // Whether the answer stands for the core sentinel target: ErrNotFound for any 404;
  // ErrTaskNotFound, ErrQueueNotFound, ErrGroupNotFound for a 404 whose message holds the
  // sentinel's text (any case) or whose route is tasks, queues or groups; ErrDuplicate,
  // ErrInvalidState, ErrConflict for a 409 with the code of that name; ErrUnauthorized for 401,
  // ErrForbidden for 403; ErrFeatureNotAvailable for 501 or the code not_available; ErrClosed for
  // the code closed.
  bool Matches(const core::Error& target) const;
  // The first path segment after /api/v1: "tasks" for /api/v1/tasks/abc/start.
  std::string Resource() const;
};

// The error value of an APIError record.
core::Error MakeAPIError(APIError record);

// The code of an error answer without an error body: invalid_input, unauthorized, forbidden,
// not_found, conflict, not_available, internal (500 and above), else "http_<status>".
std::string CodeForStatus(int status);

// The APIError of an answer from its status and at most the first 64 KiB of its body. A body that
// is not an error body (not JSON, cut, no "error" member) gives the status's code and reason
// phrase and nothing else.
APIError DecodeAPIError(int status, std::string_view body, std::string method, std::string path);

// A request that got no answer: "dovrik api: <op>: Dovrik daemon is not reachable: <cause>".
// Matches ErrDaemonUnreachable and the cause through core::Is.
struct TransportError final : core::ErrorDetail {
  std::string op;  // "GET /api/v1/health"
  core::Error err;
  std::string Message() const override;
  core::Error Cause() const override;
};

core::Error MakeTransportError(std::string op, core::Error cause);

}  // namespace dovrik::client
