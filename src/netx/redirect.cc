// The redirect policy of the factory's clients: how many hops, and which headers a hop keeps.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "netx/factory.h"
#include "security/redact.h"

namespace dovrik::netx {
namespace {

constexpr int kDefaultRedirects = 10;

}  // namespace

void StripSensitive(core::HTTPRequest& next, const core::HTTPRequest& first) {
  // IsSensitiveKey holds every secret header name, and a challenge (Www-Authenticate) too.
  std::vector<std::string> secret;
  for (const auto& [name, values] : next.header) {
    if (security::IsSensitiveKey(name)) secret.push_back(name);
  }
  for (const auto& name : secret) next.header.Del(name);
  // A referrer the caller set stays; one naming the previous hop goes.
  if (first.header.Has("Referer")) {
    next.header.Set("Referer", first.header.Get("Referer"));
  } else {
    next.header.Del("Referer");
  }
}

core::RedirectPolicy MakeRedirectPolicy(bool no_redirect, int max_redirects) {
  int limit = max_redirects > 0 ? max_redirects : kDefaultRedirects;
  return [no_redirect, limit](core::HTTPRequest& next,
                              std::span<const core::HTTPRequest> via) -> core::Result<void> {
    if (no_redirect) return core::Fail(core::ErrUseLastResponse);
    // via holds the original request and every hop followed so far: limit hops are allowed.
    if (via.size() > static_cast<size_t>(limit)) {
      auto te = core::NewError(core::ErrorKind::kHTTP, "connect",
                               fmt::format("stopped after {} redirects", limit));
      te->host = next.url.Hostname();
      te->retryable = false;
      return core::Fail(te);
    }
    const core::HTTPRequest& first = via.front();
    bool other_host = !core::SameHost(next.url.Hostname(), first.url.Hostname());
    bool downgrade = core::EqualFoldAscii(first.url.scheme, "https") &&
                     core::EqualFoldAscii(next.url.scheme, "http");
    if (other_host || downgrade) StripSensitive(next, first);
    return {};
  };
}

}  // namespace dovrik::netx
