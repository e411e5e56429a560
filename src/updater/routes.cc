// The updater's status and its four routes of the local API.
#include "apiutil/answer.h"
#include "config/manager.h"
#include "core/settings.h"
#include "updater/updater.h"

namespace dovrik::updater {

// Takes one settings snapshot, so auto_check and last_check belong to the same state. It opens no
// connection, and so answers even when no feed address is set.
StatusResult Updater::Status() const {
  const core::Settings s = settings_->Get();
  return StatusResult{.current = version_,
                      .download_dir = DownloadDir(),
                      .auto_check = s.updates.auto_check,
                      .last_check = s.updates.last_check};
}

// The handlers capture this, so the updater must outlive the router's use of them. Handle also
// makes a route reachable on the remote listener; with HandleLocal a remote caller gets 403 even
// with a valid token.
void Updater::RegisterRoutes(apiutil::Router& router) {
  router.Handle("GET", "/api/v1/updates/check",
                [this](apiutil::ResponseWriter& w, apiutil::Request& req) {
                  auto r = Check(req.Context());
                  if (r) return apiutil::WriteJSON(w, 200, *r);
                  // A rejected feed is a result the interface shows, not a failed request.
                  if (auto rejected = core::As<FeedRejection>(r.error())) {
                    // This result was filled in before verification, so it carries the current
                    // version and the error text but no latest version.
                    return apiutil::WriteJSON(w, 200, rejected->result);
                  }
                  apiutil::WriteError(w, r.error());
                });
  router.HandleLocal("GET", "/api/v1/updates/status",
                     [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                       apiutil::WriteJSON(w, 200, Status());
                     });
  router.HandleLocal("POST", "/api/v1/updates/apply",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& req) {
                       // Apply runs inside the request and under its context, so the answer comes
                       // once the update has finished or failed.
                       auto r = Apply(req.Context());
                       if (!r) return apiutil::WriteError(w, r.error());
                       apiutil::WriteJSON(w, 200, *r);
                     });
  router.HandleLocal("POST", "/api/v1/updates/rollback",
                     [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                       auto r = Rollback();
                       if (!r) return apiutil::WriteError(w, r.error());
                       apiutil::WriteJSON(w, 200, RollbackResult{.restored = std::move(*r)});
                     });
}

}  // namespace dovrik::updater
