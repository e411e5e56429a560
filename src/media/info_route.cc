// The information route of the local API.
#include "apiutil/answer.h"
#include "apiutil/error_body.h"
#include "apiutil/request.h"
#include "core/json.h"
#include "media/internal/info.h"
#include "media/service.h"
#include "netx/own_machine.h"

namespace dovrik::media {

// Each failing step writes its own answer and returns, so a request gets one answer. Errors found
// before Info take the common form; Info's own go through WriteInfoError, which can add a reason
// and the attempts.
void HandleInfo(Service& svc, apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto req = apiutil::DecodeJSON<InfoRequest>(r, false);
  if (!req) return apiutil::WriteError(w, req.error());
  if (req->url.empty()) return apiutil::WriteError(w, core::InvalidError("url", "required"));
  // A remote caller learns at once of a page on this machine; the fetches that follow are
  // checked as they connect.
  for (const std::string& page : req->candidates) {
    if (auto checked = netx::CheckLinkFor(r.Context(), page); !checked) {
      return apiutil::WriteError(w, checked.error());
    }
  }
  if (auto checked = netx::CheckLinkFor(r.Context(), req->url); !checked) {
    return apiutil::WriteError(w, checked.error());
  }
  // The request is moved away here, so req must not be read below.
  auto got = Info(svc, r.Context(), std::move(*req));
  if (!got) return WriteInfoError(w, got.error());
  apiutil::WriteJSON(w, 200, *got);
}

void WriteInfoError(apiutil::ResponseWriter& w, const core::Error& err) {
  const apiutil::ErrorAnswer answer = apiutil::ErrorResponse(err);
  core::Json body = core::ToJson(answer.body);
  // The key is left out rather than sent empty.
  if (std::string reason = Reason(err); !reason.empty()) body["reason"] = reason;
  // An AttemptsError with an empty list adds nothing; otherwise the fresh object replaces whatever
  // details the common body held.
  if (auto ae = core::As<AttemptsError>(err); ae && !ae->attempts.empty()) {
    body["details"] = core::Json::object();
    body["details"]["attempts"] = core::ToJson(ae->attempts);
  }
  apiutil::WriteJSON(w, answer.status, body);
}

// The handler keeps its own shared_ptr, so the service lives at least as long as the handler.
void RegisterInfoRoute(apiutil::Router& router, const std::shared_ptr<Service>& svc) {
  router.Handle("POST", "/api/v1/media/info",
                [svc](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleInfo(*svc, w, r); });
}

}  // namespace dovrik::media
