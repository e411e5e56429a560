// Who is calling: the local token, a browser's session or a remote session.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/request_checks.h"
#include "api/server.h"
#include "apiutil/answer.h"
#include "core/classify.h"
#include "core/errors.h"
#include "security/redact.h"

namespace dovrik::api {

namespace {
constexpr std::string_view kBearerChallenge = "Bearer realm=\"Dovrik\"";
}  // namespace

bool Server::CheckLocalToken(std::string_view token) const {
  std::array<unsigned char, 32> sum;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), sum.data());
  std::array<unsigned char, 32> current;
  {
    std::shared_lock lock(token_mu_);
    current = token_sum_;
  }
  return CRYPTO_memcmp(sum.data(), current.data(), sum.size()) == 0;
}

Server::AccessResult Server::Authenticate(ServerRequest& request, ServerResponse& response,
                                          bool remote, const Route* route) {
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
      if (auto session = auth_->Lookup(token)) {
        access.session = session->id;
        return {std::move(access), true};
      }
    } else if (CheckLocalToken(token)) {
      access.session = "local";
      return {std::move(access), true};
    } else if (AtBrowserHost(request)) {
      // A browser's session stands for the local token at the browser's origin only.
      if (auto session = browser_->Lookup(token)) {
        access.session = session->id;
        return {std::move(access), true};
      }
    }
  }
  response.SetHeader("WWW-Authenticate", kBearerChallenge);
  if (!remote && !token.empty() && RotatedRecently(token)) {
    apiutil::WriteJSON(
        response, 401,
        apiutil::ErrorBody{"token_rotated",
                           fmt::format("the API token was rotated: use the new token (the content "
                                       "of {}, or `dovrik token`)",
                                       opts_.paths.TokenFile())});
    return {};
  }
  Fail(request, response, core::Annotate(core::ErrUnauthorized, reason));
  return {};
}

}  // namespace dovrik::api
