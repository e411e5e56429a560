// Who is calling: the local token, a browser's session or a remote session.
#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/request_checks.h"
#include "api/authenticator.h"
#include "apiutil/answer.h"
#include "core/classify.h"
#include "core/errors.h"
#include "security/redact.h"

namespace dovrik::api {

namespace {
constexpr std::string_view kBearerChallenge = "Bearer realm=\"Dovrik\"";
}  // namespace

AccessResult Authenticator::Authenticate(ServerRequest& request, ServerResponse& response,
                                         bool remote, const Route* route) const {
  std::string client = ClientName(request, remote);
  apiutil::Access access{.remote = remote,
                         .client = client,
                         .peer = request.PeerAddress(),
                         .local = request.LocalAddress()};
  if (route != nullptr && route->is_public) return {std::move(access), true};
  std::string token = BearerToken(request);
  if (token.empty() && route != nullptr && route->stream) token = StreamToken(request);
  std::string_view reason = "missing bearer token";
  if (!token.empty()) {
    reason = "invalid or expired token";
    // The local token never passes on the remote listener, nor a session on the local one.
    if (remote) {
      if (auto session = deps_.sessions.Lookup(token)) {
        access.session = session->id;
        return {std::move(access), true};
      }
    } else if (deps_.token.Check(token)) {
      access.session = "local";
      return {std::move(access), true};
    } else if (deps_.browser_host.At(request)) {
      // A browser's session stands for the local token at the browser's origin only.
      if (auto session = deps_.browser.Lookup(token)) {
        access.session = session->id;
        return {std::move(access), true};
      }
    }
  }
  response.SetHeader("WWW-Authenticate", kBearerChallenge);
  if (!remote && !token.empty() && deps_.token.RotatedRecently(token)) {
    apiutil::WriteJSON(
        response, 401,
        apiutil::ErrorBody{"token_rotated",
                           fmt::format("the API token was rotated: use the new token (the content "
                                       "of {}, or `dovrik token`)",
                                       deps_.paths.TokenFile())});
    return {};
  }
  deps_.errors.Fail(request, response, core::Annotate(core::ErrUnauthorized, reason));
  return {};
}

}  // namespace dovrik::api
