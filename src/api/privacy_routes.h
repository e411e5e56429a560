// The privacy routes: what personal data the daemon keeps (counts, sizes, folders) and erasing it
// by category. Local listener only.
//
// Thread-safety: keeps no state of its own; the store and the engine serialise their changes.
#pragma once

#include <functional>
#include <memory>

#include "api/error_answers.h"
#include "api/remote_auth.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"

namespace dovrik::netx {
class Factory;
}  // namespace dovrik::netx
namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::api {

class PrivacyRoutes {
 public:
  struct Deps {
    core::Manager& manager;
    // Null: a task's secret headers and cookies are cleared with a task patch.
    core::TaskContents* secrets = nullptr;
    store::Store* store = nullptr;  // may be null
    std::shared_ptr<core::CredentialStore> credentials;  // may be null
    const config::Paths& paths;
    // Null: the history goes through the store.
    std::function<core::Result<int64_t>(const core::Context&, core::Time)> purge_history;
    netx::Factory& net;
    AuthState& sessions;  // the remote sessions, counted
    const core::Clock& clock;
    core::Logger log;
    const ErrorAnswers& errors;
  };
  explicit PrivacyRoutes(Deps deps) : deps_(std::move(deps)) {}

  void Register(RouteList& routes);

 private:
  void HandlePrivacyData(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePrivacyClear(apiutil::ResponseWriter& w, apiutil::Request& r);
  core::Result<void> ClearSessionData(const core::Context& ctx);
  core::Result<void> ClearCredentials(const core::Context& ctx);

  Deps deps_;
};

}  // namespace dovrik::api
