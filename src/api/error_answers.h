// How a failed request is answered: 413 for a body over its limit, 504 for a deadline outside a
// task error, else the shared mapping of apiutil; 5xx answers are logged, and an internal message
// is hidden from a remote caller. Every route owner and the handler chain answer through it.
//
// Thread-safety: keeps nothing but its logger; any number of request threads use it at once.
#pragma once

#include "apiutil/error_body.h"
#include "apiutil/http.h"
#include "core/error.h"
#include "core/log.h"

namespace dovrik::api {

class ErrorAnswers {
 public:
  explicit ErrorAnswers(core::Logger log) : log_(std::move(log)) {}

  apiutil::ErrorAnswer Answer(const apiutil::Request& request, const core::Error& err) const;
  // Writes Answer(err).
  void Fail(const apiutil::Request& request, apiutil::ResponseWriter& response,
            const core::Error& err) const;

 private:
  core::Logger log_;
};

}  // namespace dovrik::api
