// The server's routes: the core routes, then each feature module's through the module router, and
// the two multiplexers (local and remote listener) built from the list once it is complete.
// Every route that the API description says takes a folder from its body must be local or check
// a remote caller's folders.
//
// Thread-safety: filled while the server is constructed, read-only once sealed; Find and At may
// then run on any number of request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_table.h"
#include "apiutil/http.h"
#include "core/error.h"

namespace dovrik::api {

// One registered route: method, full pattern under /api/v1/, operation and flags.
struct Route {
  std::string method;
  std::string pattern;
  apiutil::Handler handler;
  bool local = false;      // the remote listener refuses it (403)
  bool is_public = false;  // no token needed
  bool module = false;     // registered by a feature module: 128 MiB body limit
  bool stream = false;     // the token may also come from the query or the WebSocket subprotocol
  // The handler keeps a remote caller's folders of the body to the download folders.
  bool checks_folders = false;
};

// A handler calling method on owner, which outlives the routes.
template <class Owner>
apiutil::Handler Bind(Owner* owner,
                      void (Owner::*method)(apiutil::ResponseWriter&, apiutil::Request&)) {
  return [owner, method](apiutil::ResponseWriter& w, apiutil::Request& r) {
    (owner->*method)(w, r);
  };
}

class RouteList {
 public:
  RouteList();
  ~RouteList();
  RouteList(const RouteList&) = delete;
  RouteList& operator=(const RouteList&) = delete;

  // A core route; path is under /api/v1.
  void Handle(std::string method, std::string path, apiutil::Handler handler, bool local = false,
              bool is_public = false, bool stream = false);
  // A core route served on both listeners whose handler checks a remote caller's folders.
  void HandleCheckingFolders(std::string method, std::string path, apiutil::Handler handler);
  // A route with its full pattern, as given.
  void Add(Route route);
  // Lets each module register its routes; the first refusal of the module router.
  [[nodiscard]] core::Result<void> RegisterModules(const std::vector<apiutil::Module*>& modules);
  // Checks the folder rule ("api: route ... takes a folder from its body ...") and builds the
  // multiplexers ("api: route \"GET /api/v1/x\": ..." for a refused or conflicting pattern).
  [[nodiscard]] core::Result<void> Seal();

  // After Seal: the route that method and path select on a listener.
  RouteTable::Found Find(bool remote, std::string_view method, std::string_view path) const;
  const Route& At(size_t index) const { return routes_[index]; }
  // Whether method and path select a route that needs no token.
  bool PublicRoute(std::string_view method, std::string_view path) const;
  // The registered routes, in order.
  const std::vector<Route>& All() const { return routes_; }

 private:
  core::Result<void> CheckFolderPolicies() const;
  core::Result<std::unique_ptr<RouteTable>> BuildMux() const;

  std::vector<Route> routes_;
  std::unique_ptr<RouteTable> local_mux_;
  std::unique_ptr<RouteTable> remote_mux_;
};

}  // namespace dovrik::api
