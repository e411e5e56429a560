/*
 * Downloads a torrent file over HTTP into memory under a size limit. FetchTorrentURL checks the
 * URL, builds a client whose redirect rule drops secrets on the way to another origin, sets the
 * headers, and then sends through SendOnSlot, whose callback adds the credential. ReadWhole
 * collects the body, paced by the limiter if there is one. Failures made here are task errors
 * marked as not retryable.
 */
#include "protocol/torrent/internal/fetch.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "core/settings.h"
#include "core/text.h"
#include "netx/slot_request.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/metainfo.h"

namespace dovrik::torrent {

namespace {

using K = core::ErrorKind;

constexpr auto kFetchTimeout = std::chrono::seconds(120);

core::Error TaskErr(K kind, const std::string& op, std::string message, core::Error cause = {}) {
  return core::Error(NewErr(kind, op, false, std::move(cause), std::move(message)));
}

core::Error TooLargeError(const std::string& op) {
  return TaskErr(K::kInvalidInput, op,
                 fmt::format("torrent file larger than {} bytes", kMaxTorrentFileSize));
}

// Drops the task's own secrets from a hop to another origin, then asks the client's own rule.
core::RedirectPolicy StripSecretsOnRedirect(core::RedirectPolicy inner,
                                            std::vector<std::string> extra_names) {
  return [inner = std::move(inner), extra_names = std::move(extra_names)](
             core::HTTPRequest& next, std::span<const core::HTTPRequest> via) {
    // The comparison is with the first request of the chain, not the previous hop, because that is
    // the origin the secrets were meant for.
    if (!via.empty() && !SameOrigin(via.front().url, next.url)) {
      for (const std::string& name : extra_names) next.header.Del(name);
      next.header.Del("Cookie");
      next.header.Del("Authorization");
    }
    // Runs after the removal, so the inner rule sees the request without the dropped headers.
    return inner ? inner(next, via) : core::DefaultRedirectPolicy(next, via);
  };
}

}  // namespace

std::string HostPort(const core::URL& u) {
  // Adds the default port so that equal origins compare equal: https with host "a" gives "a:443",
  // the same as an explicit port 443. An IPv6 host gets brackets, so "::1" over http becomes
  // "[::1]:80".
  if (!u.Port().empty()) return u.host;
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + (core::EqualFoldAscii(u.scheme, "https") ? ":443" : ":80");
}

bool SameOrigin(const core::URL& a, const core::URL& b) {
  // The scheme has to be compared as well: http on port 443 and https without a port share the
  // same host and port text.
  return core::EqualFoldAscii(a.scheme, b.scheme) && core::EqualFoldAscii(HostPort(a), HostPort(b));
}

// A credential asked for by id must exist, or the call fails with auth_required. One looked up by
// URL is optional: a failed lookup or no match leaves the request as it is and succeeds.
core::Result<void> ApplyCredential(const core::Context& ctx, const core::Env& env,
                                   core::HTTPRequest& req, std::string_view credential_id) {
  if (!env.credentials) return {};
  std::optional<core::Credential> cred;
  if (!credential_id.empty()) {
    auto got = env.credentials->Get(ctx, credential_id);
    if (!got)
      return core::Fail(TaskErr(K::kAuthRequired, "probe", "credential not found", got.error()));
    cred = std::move(*got);
  } else {
    auto found = env.credentials->FindForURL(
        ctx, req.url.String(), {core::CredentialType::kBasic, core::CredentialType::kBearer});
    if (!found || !*found) return {};
    cred = std::move(**found);
  }
  std::shared_ptr<const core::Settings> settings = env.settings ? env.settings() : nullptr;
  // Without settings the stricter rule holds, and HTTPS is required.
  bool require_https = settings ? settings->security.require_https_for_credentials : true;
  // The credential is withheld without an error, so the request still goes out, only
  // unauthenticated.
  if (req.url.scheme != "https" && require_https) return {};
  switch (cred->type) {
    case core::CredentialType::kBasic:
      req.header.Set("Authorization",
                     "Basic " + core::Base64Encode(cred->username + ":" + cred->secret));
      break;
    case core::CredentialType::kBearer:
      req.header.Set("Authorization", "Bearer " + cred->secret);
      break;
    default:
      break;
  }
  return {};
}

core::Result<std::string> FetchTorrentURL(const core::Context& ctx, const core::Env& env,
                                          const FetchParams& p) {
  const std::string op = p.op.empty() ? "probe" : p.op;
  auto parsed = core::ParseURL(p.url);
  // A URL that parses but has the wrong scheme or no host has no parse error to report, so its
  // cause stays empty.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return core::Fail(TaskErr(K::kInvalidInput, op, "invalid torrent URL",
                              parsed ? core::Error() : parsed.error()));
  }
  const core::URL url = std::move(*parsed);
  const std::string host = url.Hostname();
  if (!env.http) return core::Fail(TaskErr(K::kInternal, op, "no HTTP client factory"));

  auto client = env.http->Client(core::ClientOptions{.proxy = p.proxy, .timeout = kFetchTimeout});
  if (!client) {
    return core::Fail(TaskErr(
        K::kProxy, op, "cannot build HTTP client: " + client.error().Message(), client.error()));
  }
  std::vector<std::string> extra_names;
  // The names go through the same canonical form as the headers set below, so the redirect rule
  // deletes the names that were really sent.
  for (const auto& [name, value] : p.headers) extra_names.push_back(core::CanonicalHeaderKey(name));
  core::HTTPClient http =
      (*client)->WithPolicy(StripSecretsOnRedirect((*client)->policy(), extra_names));

  core::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  for (const auto& [name, value] : p.headers) req.header.Set(core::CanonicalHeaderKey(name), value);
  if (!p.cookie.empty()) req.header.Set("Cookie", p.cookie);
  if (!p.referer.empty()) req.header.Set("Referer", p.referer);
  std::string ua = p.user_agent;
  if (ua.empty() && env.settings) {
    if (auto s = env.settings()) ua = s->downloads.user_agent;
  }
  // The order is the caller's agent, then the settings, then a name built from the version.
  if (ua.empty()) ua = "Dovrik/" + env.version;
  req.header.Set("User-Agent", ua);
  req.header.Set("Accept", "application/x-bittorrent, */*;q=0.5");

  // Its callers hand on a task error, a cancelled one too.
  const netx::SlotRequest how{.host = host, .op = op, .context_error = false};
  auto resp = netx::SendOnSlot(ctx, *env.http, http, how, [&]() -> core::Result<core::HTTPRequest> {
    // The request is moved out on return, so this callback can supply it only once.
    if (auto r = ApplyCredential(ctx, env, req, p.credential_id); !r) return core::Fail(r.error());
    return std::move(req);
  });
  if (!resp) return core::Fail(resp.error());
  // The callbacks refer to op, ctx and p by reference, which holds because ReadWhole is called
  // before this function returns.
  netx::WholeAnswer limit{.max_bytes = static_cast<size_t>(kMaxTorrentFileSize),
                          .too_large = [&op] { return TooLargeError(op); },
                          .read_op = op,
                          .piece = 32 * 1024};
  if (p.limiter) {
    // The number of bytes reported is charged to the limiter, and its result is handed back to the
    // reader.
    limit.took = [&](size_t n) { return p.limiter->WaitN(ctx, static_cast<int64_t>(n)); };
  }
  return netx::ReadWhole(ctx, *resp, how, limit);
}

}  // namespace dovrik::torrent
