/*
 * Takes a request through a chain of checks in which the first one that answers ends it. Serve
 * sets the common headers and checks Host, OriginAllowed checks Origin, Dispatch picks the static
 * handler or a route, and RouteHandler authenticates and bounds the body before it calls the
 * operation. The remote flag goes down the whole chain and selects the rules of the listener. The
 * order matters: headers come before anything that writes a status, and a preflight is answered
 * before authentication.
 */
#include <chrono>
#include <exception>

#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/request_checks.h"
#include "api/pipeline.h"
#include "api/static_handler.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/text.h"
#include "security/redact.h"

namespace dovrik::api {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https: data: blob:; media-src 'self' blob:; style-src "
    "'self' 'unsafe-inline'; connect-src 'self' ws: wss:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// The slash in the prefix matters: "/api/v1" is an API path, while "/apidocs" goes to the static
// handler.
bool IsAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// Runs before the first check, so refusals and redirects carry these headers as well.
void SetSecurityHeaders(ServerRequest& request, ServerResponse& response) {
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("Referrer-Policy", "no-referrer");
  response.SetHeader("X-Frame-Options", "DENY");
  response.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  if (IsAPIPath(request.Path())) {
    response.SetHeader("Cache-Control", "no-store");
    // The interface's files come compressed from the build; the answers are compressed here.
    response.OfferGzip(AcceptsGzip(request.Header("Accept-Encoding")));
  }
}

}  // namespace

// The port the connection came in on, or port_() when the request reports none (zero or less).
// Host checks and redirects both use it, so they agree on the port.
int BrowserHost::ConnPort(const ServerRequest& request) const {
  int port = request.LocalPort();
  return port > 0 ? port : port_();
}

bool BrowserHost::At(const ServerRequest& request) const {
  return IsBrowserHost(request.Header("Host"), host_, ConnPort(request));
}

void Pipeline::RedirectToBrowserOrigin(ServerRequest& request, ServerResponse& response) {
  // The fragment (a launch code) stays with the browser, which carries it over.
  std::string_view target = request.Target();
  // A target such as "*" or a full URL would be glued straight onto the port in Location, so
  // anything without a leading slash becomes the root.
  if (!target.starts_with('/')) target = "/";
  response.SetHeader("Location",
                     fmt::format("http://{}:{}{}", deps_.browser_host.host(),
                                 deps_.browser_host.ConnPort(request), target));
  // Host and port in the redirect depend on this connection, so it must not be reused from a
  // cache.
  response.SetHeader("Cache-Control", "no-store");
  response.WriteHeader(302);
}

void Pipeline::Serve(ServerRequest& request, ServerResponse& response, bool remote) {
  auto started = std::chrono::steady_clock::now();
  try {
    SetSecurityHeaders(request, response);
    // False for the remote listener, whose requests skip the Host check and the redirect and go
    // straight to the Origin check.
    bool browser_host = !remote && deps_.browser_host.At(request);
    // A page whose own name was made to resolve to this machine still sends that name in Host, so
    // it is refused here before its request reaches a route.
    if (!remote && !browser_host &&
        !ValidLocalHost(request.Header("Host"), deps_.browser_host.ConnPort(request))) {
      deps_.errors.Fail(request, response,
                        core::Annotate(core::ErrForbidden, "invalid Host header"));
    } else if (!remote && !browser_host && !IsAPIPath(request.Path())) {
      // API clients use the addresses; a page is only ever served from the browser's origin.
      RedirectToBrowserOrigin(request, response);
    } else if (OriginAllowed(request, response, remote)) {
      Dispatch(request, response, remote);
    }
  } catch (const std::exception& e) {
    // A handler that throws must not end the process: the request fails alone.
    deps_.log.Error("api: handler panic",
               {{"method", request.Method()},
                {"path", security::RedactURL(request.Path())},
                {"panic", security::RedactString(e.what())}});
    // Once an answer has started, its status cannot be changed and a second body would be mixed
    // into the first.
    if (!response.Sent()) {
      apiutil::WriteJSON(response, 500, apiutil::ErrorBody{"internal", "internal server error"});
    }
  } catch (...) {
    // Catches thrown objects that are not a std::exception and so have no text to log.
    deps_.log.Error("api: handler panic", {{"method", request.Method()},
                                      {"path", security::RedactURL(request.Path())},
                                      {"panic", "unknown exception"}});
    if (!response.Sent()) {
      apiutil::WriteJSON(response, 500, apiutil::ErrorBody{"internal", "internal server error"});
    }
  }
  // No branch above returns early, so refused, redirected and failed requests are logged too, with
  // the status they ended with.
  deps_.log.Debug("api: request",
             {{"method", request.Method()},
              {"url", security::RedactURL(request.Target())},
              {"status", response.Status()},
              {"bytes", static_cast<int64_t>(response.BytesWritten())},
              {"duration", std::chrono::steady_clock::now() - started},
              {"remote", remote}});
}

// True lets the request go on. False means the answer is already written, either the refusal or
// the 204 of a preflight, and the caller must not write another.
bool Pipeline::OriginAllowed(ServerRequest& request, ServerResponse& response, bool remote) {
  std::string_view origin = request.Header("Origin");
  // Clients that are not browsers usually send no Origin. They need no CORS headers, and API
  // routes still authenticate them later.
  if (origin.empty()) return true;
  // Set before the decision, so that a cache keeps refusals as well as grants apart by origin.
  response.SetHeader("Vary", "Origin");
  bool extension = IsExtensionOrigin(origin);
  // An extension turned down by the callback stays refused: the host comparison below is for other
  // origins only.
  bool allowed = extension && (!deps_.extension_allowed || deps_.extension_allowed(origin));
  if (!allowed && !extension) {
    if (auto parsed = ParseOrigin(origin)) {
      // Same-origin test for each listener. Remote needs https and a host equal to the Host
      // header, which is lower-cased first, so "Box.Example" matches an origin host "box.example".
      // Local needs http and the browser host with the port of this connection.
      allowed = remote ? parsed->scheme == "https" &&
                             core::AsciiLower(request.Header("Host")) == parsed->host
                       : parsed->scheme == "http" &&
                             IsBrowserHost(parsed->host, deps_.browser_host.host(),
                                           deps_.browser_host.ConnPort(request));
    }
  }
  if (!allowed) {
    deps_.errors.Fail(request, response,
                      core::Annotate(core::ErrForbidden, "cross-origin request refused"));
    return false;
  }
  response.SetHeader("Access-Control-Allow-Origin", origin);
  // Browsers send a preflight without the Authorization header, so it has to end here, before
  // authentication. An OPTIONS request without the method header is not a preflight and goes on to
  // the dispatcher.
  if (request.Method() == "OPTIONS" && !request.Header("Access-Control-Request-Method").empty()) {
    response.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    response.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    response.SetHeader("Access-Control-Max-Age", "600");
    response.WriteHeader(204);
    return false;
  }
  // Without this, a script from another origin could not read these two headers of the answer.
  response.SetHeader("Access-Control-Expose-Headers", "Retry-After, Content-Disposition");
  return true;
}

void Pipeline::Dispatch(ServerRequest& request, ServerResponse& response, bool remote) {
  if (!IsAPIPath(request.Path())) return deps_.statics.Serve(request, response);
  RouteTable::Found found = deps_.routes.Find(remote, request.Method(), request.Path());
  if (found.outcome == RouteTable::Outcome::kMatch) {
    request.SetPathValues(std::move(found.values));
    return RouteHandler(request, response, deps_.routes.At(found.index), remote);
  }
  // Without a token, nothing tells a caller which API paths exist.
  if (!deps_.auth.Authenticate(request, response, remote, nullptr).ok) return;
  // Reached only after authentication, like the 404 below, so the Allow list is not shown to
  // callers without a token.
  if (found.outcome == RouteTable::Outcome::kMethodNotAllowed) {
    response.SetHeader("Allow", found.allow);
    return apiutil::MethodNotAllowed(response, request.Method());
  }
  deps_.errors.Fail(
      request, response,
      core::Annotate(core::ErrNotFound,
                     fmt::format("no API route for {} {}", request.Method(), request.Path())));
}

void Pipeline::RouteHandler(ServerRequest& request, ServerResponse& response, const Route& route,
                            bool remote) {
  // Authentication comes before the local-only check, so a remote caller who fails it is not told
  // that the route is local.
  AccessResult auth = deps_.auth.Authenticate(request, response, remote, &route);
  if (!auth.ok) return;
  if (remote && route.local) {
    return deps_.errors.Fail(
        request, response,
        core::Annotate(core::ErrForbidden,
                       "this endpoint is only available from the local machine"));
  }
  // The public limit overrides the module limit when a route is both.
  uint64_t limit = route.module ? kModuleBodyLimit : kBodyLimit;
  if (route.is_public) limit = kPublicBodyLimit;
  // A declared length over the limit is refused before the body is read. The connection then has
  // to close, because the unread bytes would otherwise be taken for the next request. A body
  // without a declared length is bounded by SetBodyLimit below.
  if (auto length = request.ContentLength(); length && *length > limit) {
    response.CloseAfter();
    return deps_.errors.Fail(request, response, ErrBodyTooLarge);
  }
  if (remote && route.is_public) {
    // A caller without a token may not keep the connection by sending its body slowly.
    auto deadline = std::chrono::steady_clock::now() + kPublicReadTimeout;
    // A deadline that cannot be set is only logged, and the request goes on without it.
    if (auto set = request.SetBodyDeadline(deadline); !set) {
      deps_.log.Debug("api: cannot set the body read deadline", {{"error", set.error()}});
    }
  }
  request.SetBodyLimit(limit);
  request.SetAccess(std::move(auth.access));
  route.handler(response, request);
}

}  // namespace dovrik::api
