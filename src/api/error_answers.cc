/*
 * Answer turns an error into a status and a JSON body, logging on the way, and Fail sends that
 * result as the response.
 */
#include "api/error_answers.h"

#include "apiutil/answer.h"
#include "core/classify.h"
#include "core/errors.h"
#include "security/redact.h"

namespace dovrik::api {

apiutil::ErrorAnswer ErrorAnswers::Answer(const apiutil::Request& request,
                                          const core::Error& err) const {
  apiutil::ErrorAnswer answer;
  // A deadline carried by a TaskError goes to the shared mapping instead, so it is not flattened
  // into the general timeout.
  if (core::Is(err, core::ErrDeadlineExceeded) && !core::As<core::TaskError>(err)) {
    answer = {504, {"timeout", "operation timed out"}};
  } else {
    answer = apiutil::ErrorResponse(err);
  }
  // Logged from err before the message may be replaced below, so the log keeps the cause that a
  // remote caller is not shown.
  if (answer.status >= 500) {
    log_.Warn("api: request failed", {{"method", request.Method()},
                                      {"path", security::RedactURL(request.Path())},
                                      {"status", answer.status},
                                      {"error", security::RedactString(err.Message())}});
  }
  // Tests the error code, not the status: a 504 "timeout" keeps its message even for a remote
  // caller.
  if (answer.body.error == "internal" && apiutil::AccessFrom(request).remote) {
    answer.body.message = "internal server error";
  }
  return answer;
}

void ErrorAnswers::Fail(const apiutil::Request& request, apiutil::ResponseWriter& response,
                        const core::Error& err) const {
  apiutil::ErrorAnswer answer = Answer(request, err);
  apiutil::WriteJSON(response, answer.status, answer.body);
}

}  // namespace dovrik::api
