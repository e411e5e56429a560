// The component routes of the local API: the three tools' state, the installation job (start,
// cancel, progress), and the check and update of one tool. The routes that download and run
// programs on this machine are local-only.
#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "core/json.h"
#include "media/internal/info.h"
#include "media/service.h"

namespace dovrik::media {

// Each handler keeps its own shared pointer, so the service lives as long as the router holds the
// handlers. The service must therefore already be owned by a shared_ptr when this is called.
// Handle or HandleLocal decides whether a remote session may use a route; a new route that changes
// this machine's tools belongs under HandleLocal.
void Service::RegisterRoutes(apiutil::Router& router) {
  std::shared_ptr<Service> self = shared_from_this();
  RegisterInfoRoute(router, self);
  router.Handle("GET", "/api/v1/components",
                [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                  apiutil::WriteJSON(w, 200, self->tool_manager().Components(r.Context()));
                });
  router.Handle("GET", "/api/v1/components/install",
                [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                  apiutil::WriteJSON(w, 200, self->tool_manager().ToolsStatusNow(r.Context()));
                });
  router.HandleLocal("POST", "/api/v1/components/install",
                     [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       // Without a body req keeps its default value, and that is what InstallTools
                       // receives.
                       ToolsInstallRequest req;
                       // A request without a body asks for every tool that needs installing.
                       if (r.Body() != nullptr) {
                         // A body that cannot be decoded is answered here, before any job is
                         // started.
                         auto decoded = apiutil::DecodeJSON<ToolsInstallRequest>(r, true);
                         if (!decoded) return apiutil::WriteError(w, decoded.error());
                         req = std::move(*decoded);
                       }
                       // Success means only that the request was accepted, hence the 202 below;
                       // the outcome is read later through the GET route on the same path.
                       if (auto started = self->tool_manager().InstallTools(req.names); !started) {
                         return apiutil::WriteError(w, started.error());
                       }
                       apiutil::WriteJSON(w, 202, ToolsInstallResult{.started = true});
                     });
  router.HandleLocal("DELETE", "/api/v1/components/install",
                     [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       // Cancelling reports no failure, so a call with no job running also gets
                       // 200 and the status.
                       self->tool_manager().CancelInstall();
                       apiutil::WriteJSON(w, 200, self->tool_manager().ToolsStatusNow(r.Context()));
                     });
  router.Handle("POST", "/api/v1/components/{name}/check",
                [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                  // The name goes on as written in the path, with no change of case: "YT-DLP" is
                  // answered as an unknown component.
                  auto result =
                      self->tool_manager().CheckComponent(r.Context(), r.PathValue("name"));
                  if (!result) return apiutil::WriteError(w, result.error());
                  apiutil::WriteJSON(w, 200, *result);
                });
  router.HandleLocal("POST", "/api/v1/components/{name}/update",
                     [self](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       // Unlike the installation, the update answers with its result in the same
                       // request, so the caller waits for it and gets 200, not 202.
                       auto result =
                           self->tool_manager().UpdateComponent(r.Context(), r.PathValue("name"));
                       if (!result) return apiutil::WriteError(w, result.error());
                       apiutil::WriteJSON(w, 200, *result);
                     });
}

}  // namespace dovrik::media
