// The download of a .torrent file over HTTP or HTTPS with the task's headers, cookie and
// credential, through the task's bandwidth limiter, within the torrent-file size limit and 120 s,
// and with a redirect rule that never carries the task's secrets to another origin.
//
// Every function works on its arguments only; the fetch runs on the caller's thread and ends with
// the caller's context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/services.h"
#include "core/url.h"

namespace dovrik::torrent {

struct FetchParams {
  std::string url;
  std::map<std::string, std::string> headers;  // extra request headers
  std::string cookie;                          // a Cookie header value
  std::string user_agent;
  std::string referer;
  std::string proxy;
  std::string credential_id;
  std::shared_ptr<core::Limiter> limiter;  // may be null
  std::string op;                          // "probe" or "connect"; empty: "probe"
};

// The body of a 200 answer, at most kMaxTorrentFileSize bytes. Task errors of p.op:
// invalid_input "invalid torrent URL" and "torrent file larger than 16777216 bytes", internal "no
// HTTP client factory", proxy "cannot build HTTP client: ...", network kinds for the connection
// slot, the request and the body, and the HTTP status kinds (with Retry-After) for other answers.
[[nodiscard]] core::Result<std::string> FetchTorrentURL(const core::Context& ctx,
                                                        const core::Env& env, const FetchParams& p);

// Adds the credential named by credential_id, or else the stored basic or bearer credential for
// the request's host, as its Authorization; nothing over plain http while
// security.requireHttpsForCredentials is on. A named credential that cannot be read is an
// auth_required "credential not found".
[[nodiscard]] core::Result<void> ApplyCredential(const core::Context& ctx, const core::Env& env,
                                                 core::HTTPRequest& req,
                                                 std::string_view credential_id);

// Same scheme and HostPort, both compared without regard to case.
bool SameOrigin(const core::URL& a, const core::URL& b);
// The host with its port; without one, the scheme's default (443 for https, else 80) is added.
std::string HostPort(const core::URL& u);

}  // namespace dovrik::torrent
