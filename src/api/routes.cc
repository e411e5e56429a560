// The route list: the core routes in their fixed order, the module router through which feature
// modules add theirs, and the multiplexers built from the list.
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/internal/sys_routes.h"
#include "api/openapi_ops.h"
#include "api/route_list.h"
#include "core/text.h"

namespace dovrik::api {

namespace {

// Core routes are given without this prefix and get it in RouteList::Handle; module routes must
// bring it along and are checked for it.
constexpr std::string_view kAPIPrefix = "/api/v1";

// The comparison is exact, so "get" is refused, and so is OPTIONS.
bool ModuleMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    if (m == method) return true;
  }
  return false;
}

// The Router of feature modules: every route it accepts carries the module flag; the first refusal
// is kept and fails the server's construction.
class ModuleRouter final : public apiutil::Router {
 public:
  explicit ModuleRouter(RouteList& routes) : routes_(routes) {}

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
    // After the first refusal later routes are ignored. The Handle methods return nothing, so a
    // module does not learn of it; RegisterModules reads the error once the modules have run.
    if (err_) return;
    if (!ModuleMethod(method)) {
      err_ = core::Errorf("api: module route {}: unsupported method {}", core::Quote(pattern),
                          core::Quote(method));
      return;
    }
    // Whitespace is refused because BuildMux joins method and pattern with a space and
    // RouteTable::Register splits the text at the first one. "/api/v1/" by itself passes here, but
    // Register refuses its empty last segment when the list is sealed.
    if (pattern.size() < 8 || !pattern.starts_with("/api/v1/") ||
        pattern.find_first_of(" \t") != std::string_view::npos) {
      err_ = core::Errorf("api: module route {} must start with {}/", core::Quote(pattern),
                          kAPIPrefix);
      return;
    }
    // An empty handler stops the server's construction here instead of surfacing at the first
    // request.
    if (!handler) {
      err_ = core::Errorf("api: module route {} {} has a nil handler", method, pattern);
      return;
    }
    routes_.Add(Route{.method = std::string(method),
                                    .pattern = std::string(pattern),
                                    .handler = std::move(handler),
                                    .local = local,
                                    .module = true,
                                    .checks_folders = checks_folders});
  }

  RouteList& routes_;
  core::Error err_;
};

}  // namespace

RouteList::RouteList() = default;
RouteList::~RouteList() = default;

void RouteList::Handle(std::string method, std::string path, apiutil::Handler handler, bool local,
                    bool is_public, bool stream) {
  routes_.push_back(Route{.method = std::move(method),
                          .pattern = fmt::format("{}{}", kAPIPrefix, path),
                          .handler = std::move(handler),
                          .local = local,
                          .is_public = is_public,
                          .stream = stream});
}

void RouteList::HandleCheckingFolders(std::string method, std::string path,
                                   apiutil::Handler handler) {
  // Handle appends, so the route just added is the last one.
  Handle(std::move(method), std::move(path), std::move(handler));
  routes_.back().checks_folders = true;
}

void RouteList::Add(Route route) { routes_.push_back(std::move(route)); }

// Needs a sealed list, since the table pointer is null before that. Both tables are built from the
// same routes, so the remote one answers for either listener. A path that exists only with other
// methods does not count as public.
bool RouteList::PublicRoute(std::string_view method, std::string_view path) const {
  RouteTable::Found found = remote_mux_->Find(method, path);
  return found.outcome == RouteTable::Outcome::kMatch && routes_[found.index].is_public;
}

// The documented operations are worked out once, at the first call, and shared by all lists in the
// process. They are looked up by method and full pattern, such as "GET /api/v1/x"; a route the
// document does not list, or lists without body folders, passes.
core::Result<void> RouteList::CheckFolderPolicies() const {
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

core::Result<void> RouteList::RegisterModules(const std::vector<apiutil::Module*>& modules) {
  // The router lives only for this call, so a module must not keep a reference to it after
  // RegisterRoutes returns.
  ModuleRouter router(*this);
  for (apiutil::Module* module : modules) {
    if (module != nullptr) module->RegisterRoutes(router);
  }
  // Routes accepted before the refusal stay in the list, so after an error the whole list has to
  // be given up, as Server::Build does.
  if (core::Error err = router.err()) return core::Fail(err);
  return {};
}

// Routes are registered in list order, so a pattern's index in the table equals its route's
// position in routes_. PublicRoute and At depend on this; leaving a route out here would shift the
// indexes of those after it.
core::Result<std::unique_ptr<RouteTable>> RouteList::BuildMux() const {
  auto mux = std::make_unique<RouteTable>();
  for (const Route& route : routes_) {
    std::string text = fmt::format("{} {}", route.method, route.pattern);
    if (auto added = mux->Register(text); !added) {
      return core::Fail(core::Errorf("api: route {}: {}", core::Quote(text), added.error()));
    }
  }
  return mux;
}

// Both tables hold the local routes too, so a remote lookup of one still matches and its local
// flag can be read. The members are set only when both tables are built. A route added after this
// is in neither.
core::Result<void> RouteList::Seal() {
  if (auto r = CheckFolderPolicies(); !r) return r;
  auto local = BuildMux();
  if (!local) return core::Fail(local.error());
  auto remote = BuildMux();
  if (!remote) return core::Fail(remote.error());
  local_mux_ = std::move(*local);
  remote_mux_ = std::move(*remote);
  return {};
}

RouteTable::Found RouteList::Find(bool remote, std::string_view method,
                                  std::string_view path) const {
  // Seal must have succeeded first; until then both pointers are null.
  return (remote ? remote_mux_ : local_mux_)->Find(method, path);
}

}  // namespace dovrik::api
