// The plugin routes: the list on both listeners, the five that change something or show a log on
// the local listener only.
#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "core/json.h"
#include "plugin/internal/host.h"

namespace dovrik::plugin {
namespace {

struct PermissionsBody {
  core::List<std::string> granted;
  template <class V>
  void Fields(V& v) {
    v("granted", granted);
  }
};

struct LogAnswer {
  std::optional<std::vector<std::string>> lines;
  template <class V>
  void Fields(V& v) {
    v("lines", lines);
  }
};

}  // namespace

void Host::RegisterRoutes(apiutil::Router& router) {
  router.Handle("GET", "/api/v1/plugins", [this](apiutil::ResponseWriter& w, apiutil::Request&) {
    apiutil::WriteJSON(w, 200, List());
  });
  router.HandleLocal("POST", "/api/v1/plugins/{id}/enable",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       if (auto res = policy_.Enable(r.PathValue("id")); !res) {
                         return apiutil::WriteError(w, res.error());
                       }
                       apiutil::NoContent(w);
                     });
  router.HandleLocal("POST", "/api/v1/plugins/{id}/disable",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       if (auto res = policy_.Disable(r.PathValue("id")); !res) {
                         return apiutil::WriteError(w, res.error());
                       }
                       apiutil::NoContent(w);
                     });
  router.HandleLocal("PUT", "/api/v1/plugins/{id}/permissions",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       // The body is judged before the id, so a bad body is reported for any id.
                       auto body = apiutil::DecodeJSON<PermissionsBody>(r, true);
                       if (!body) return apiutil::WriteError(w, body.error());
                       if (auto res = policy_.SetGranted(r.PathValue("id"), body->granted); !res) {
                         return apiutil::WriteError(w, res.error());
                       }
                       apiutil::NoContent(w);
                     });
  router.HandleLocal("POST", "/api/v1/plugins/reload",
                     [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                       auto list = Reload();
                       if (!list) return apiutil::WriteError(w, list.error());
                       apiutil::WriteJSON(w, 200, *list);
                     });
  router.HandleLocal("GET", "/api/v1/plugins/{id}/log",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       auto lines = Log(r.PathValue("id"));
                       if (!lines) return apiutil::WriteError(w, lines.error());
                       apiutil::WriteJSON(w, 200, LogAnswer{std::move(*lines)});
                     });
}

}  // namespace dovrik::plugin
