// The route list: the core routes in their fixed order, the module router through which feature
// modules add theirs, and the multiplexer built from the list.
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/internal/sys_routes.h"
#include "api/openapi_ops.h"
#include "api/server.h"
#include "api/static_handler.h"
#include "apiutil/answer.h"
#include "core/health.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::api {

namespace {

constexpr std::string_view kAPIPrefix = "/api/v1";

bool ModuleMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

// The Router of feature modules: every route it accepts carries the module flag; the first refusal
// is kept and fails the server's construction.
class ModuleRouter final : public apiutil::Router {
 public:
  explicit ModuleRouter(Server& server) : server_(server) {}

  void Handle(std::string_view method, std::string_view pattern,
              apiutil::Handler handler) override {
    Add(method, pattern, std::move(handler), false);
  }
  void HandleLocal(std::string_view method, std::string_view pattern,
                   apiutil::Handler handler) override {
    Add(method, pattern, std::move(handler), true);
  }
  void HandleCheckingFolders(std::string_view method, std::string_view pattern,
                             apiutil::Handler handler) override {
    Add(method, pattern, std::move(handler), false, true);
  }
  const core::Error& err() const { return err_; }

 private:
  void Add(std::string_view method, std::string_view pattern, apiutil::Handler handler,
           bool local, bool checks_folders = false) {
    if (err_) return;
    if (!ModuleMethod(method)) {
      err_ = core::Errorf("api: module route {}: unsupported method {}", core::Quote(pattern),
                          core::Quote(method));
      return;
    }
    if (pattern.size() < 8 || !pattern.starts_with("/api/v1/") ||
        pattern.find_first_of(" \t") != std::string_view::npos) {
      err_ = core::Errorf("api: module route {} must start with {}/", core::Quote(pattern),
                          kAPIPrefix);
      return;
    }
    if (!handler) {
      err_ = core::Errorf("api: module route {} {} has a nil handler", method, pattern);
      return;
    }
    server_.routes_.push_back(Route{.method = std::string(method),
                                    .pattern = std::string(pattern),
                                    .handler = std::move(handler),
                                    .local = local,
                                    .module = true,
                                    .checks_folders = checks_folders});
  }

  Server& server_;
  core::Error err_;
};

void Server::Handle(std::string method, std::string path, apiutil::Handler handler, bool local,
                    bool is_public, bool stream) {
  routes_.push_back(Route{.method = std::move(method),
                          .pattern = fmt::format("{}{}", kAPIPrefix, path),
                          .handler = std::move(handler),
                          .local = local,
                          .is_public = is_public,
                          .stream = stream});
}

void Server::HandleCheckingFolders(std::string method, std::string path,
                                   apiutil::Handler handler) {
  Handle(std::move(method), std::move(path), std::move(handler));
  routes_.back().checks_folders = true;
}

bool Server::PublicRoute(std::string_view method, std::string_view path) const {
  RouteTable::Found found = remote_mux_->Find(method, path);
  return found.outcome == RouteTable::Outcome::kMatch && routes_[found.index].is_public;
}

core::Result<void> Server::CheckFolderPolicies() const {
  static const std::map<std::string, DocumentedOp> ops = DocumentedOps(OpenAPIDocument());
  for (const Route& route : routes_) {
    std::string key = fmt::format("{} {}", route.method, route.pattern);
    auto op = ops.find(key);
    if (op == ops.end() || op->second.body_folders.empty()) continue;
    if (!route.local && !route.checks_folders) {
      return core::Fail(core::Errorf(
          "api: route {} takes a folder from its body ({}) and does not say how a remote caller "
          "is kept to the download folders",
          core::Quote(key), fmt::join(op->second.body_folders, ", ")));
    }
  }
  return {};
}

void Server::RegisterCore() {
  auto bind = [this](void (Server::*method)(apiutil::ResponseWriter&, apiutil::Request&)) {
    return [this, method](apiutil::ResponseWriter& w, apiutil::Request& r) { (this->*method)(w, r); };
  };
  Handle("GET", "/health", bind(&Server::HandleHealth), /*local=*/false, /*is_public=*/true);
  Handle("POST", "/token/rotate", bind(&Server::HandleRotateToken), /*local=*/true);
  RegisterTaskRoutes();
  RegisterSettingsRoutes();
  RegisterSys();
  RegisterEvents();
  RegisterRemoteRoutes();
  RegisterPrivacyRoutes();
}

core::Result<void> Server::RegisterModules() {
  ModuleRouter router(*this);
  for (apiutil::Module* module : opts_.modules) {
    if (module != nullptr) module->RegisterRoutes(router);
  }
  if (core::Error err = router.err()) return core::Fail(err);
  return {};
}

core::Result<std::unique_ptr<RouteTable>> Server::BuildMux() const {
  auto mux = std::make_unique<RouteTable>();
  for (const Route& route : routes_) {
    std::string text = fmt::format("{} {}", route.method, route.pattern);
    if (auto added = mux->Register(text); !added) {
      return core::Fail(core::Errorf("api: route {}: {}", core::Quote(text), added.error()));
    }
  }
  return mux;
}

void Server::HandleHealth(apiutil::ResponseWriter& w, apiutil::Request&) {
  apiutil::WriteJSON(w, 200,
                     core::ToJson(core::Health{"ok", opts_.version, static_->HasInterface()}));
}

}  // namespace dovrik::api
