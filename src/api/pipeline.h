// The handler chain of a listener, outermost first: request observer, security headers, Host
// check (local listener), Origin check with CORS, dispatcher, route handler (authentication,
// local-only check, body limit), operation. A handler that throws fails its request alone.
//
// Thread-safety: keeps no state of its own; any number of request threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "api/authenticator.h"
#include "api/browser_host.h"
#include "api/error_answers.h"
#include "api/internal/exchange.h"
#include "api/route_list.h"
#include "core/log.h"

namespace dovrik::api {

class StaticHandler;

// Body read deadline of the public routes on the remote listener.
inline constexpr std::chrono::milliseconds kPublicReadTimeout{30'000};

class Pipeline {
 public:
  struct Deps {
    const RouteList& routes;
    StaticHandler& statics;  // every path outside /api
    const Authenticator& auth;
    const BrowserHost& browser_host;
    // Whether a browser-extension origin may call; null: every well-formed one.
    std::function<bool(std::string_view origin)> extension_allowed;
    core::Logger log;
    const ErrorAnswers& errors;
  };
  explicit Pipeline(Deps deps) : deps_(std::move(deps)) {}

  void Serve(ServerRequest& request, ServerResponse& response, bool remote);

 private:
  void Dispatch(ServerRequest& request, ServerResponse& response, bool remote);
  void RouteHandler(ServerRequest& request, ServerResponse& response, const Route& route,
                    bool remote);
  bool OriginAllowed(ServerRequest& request, ServerResponse& response, bool remote);
  // A browser that opened another of the loopback names is sent to the browser's origin.
  void RedirectToBrowserOrigin(ServerRequest& request, ServerResponse& response);

  Deps deps_;
};

}  // namespace dovrik::api
