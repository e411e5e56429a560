// Source authentication: which credential a source may send, where (its scope: host and port), and
// when (from the first request, or held back until the server asks), the Digest session that
// answers a source's Digest challenges, and why a refusal stayed unanswered. The requester fills a
// source's AuthState when it makes the source, asks it for the Authorization value of every request
// and redirect hop, and hands it every 401 (and the probe's 403 and 404) to decide on a retry,
// through its Authenticator.
//
// Thread-safety: an Authenticator is shared by the workers of its run like its Requester and keeps
// no state of its own. AuthState belongs to one Source and guards itself; many connections of the
// source use it at once. Its lock comes before the Digest session's own lock, and no wait for a
// Digest turn happens under it. An AuthStamp travels with one request (in HTTPRequest::tag) through
// the client's redirects and belongs to that request's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/http.h"
#include "core/url.h"
#include "httpauth/challenge.h"
#include "httpauth/digest.h"

namespace dovrik::httpdl {

struct Source;
class Requester;
struct AuthStamp;

// Ends a source's authentication turn; call it once.
using LeaveFunc = std::function<void()>;

// Where a credential may be sent: a host name (lower case, no port) and a port (the URL's own, else
// "443" for https and "80" otherwise).
struct Scope {
  std::string host;
  std::string port;

  // Same host and port, or this scope is plain HTTP's port 80 and url is https on port 443 (an
  // upgrade of the same host; the reverse is not covered).
  bool Covers(const core::URL& url) const;
};

Scope ScopeOf(const core::URL& url);

class AuthState {
 public:
  // Fills a new source's state; nothing happens without a credential. A Bearer token, or any
  // credential of an https source, goes with the first request; a Basic one over plain HTTP waits
  // for a challenge or a refusal. hint: cred is only a user name taken from the URL.
  void Give(std::optional<core::Credential> cred, bool hint, const core::URL& url);

  // Called before every request of the source. Without a Digest session it returns at once; with
  // one it may wait for the session's turn and fails only with ctx's error. The leave function is
  // called when the answer arrived or the request failed.
  core::Result<LeaveFunc> Enter(const core::Context& ctx);

  // Called for every answer: a Digest session learns that a request of its generation was accepted
  // (status below 400), and takes a nextnonce.
  void Answered(const core::HTTPResponse& resp);

  // Why the last refusal stayed unanswered, or "".
  std::string Refusal() const;

 private:
  friend class Authenticator;

  mutable std::mutex mu_;  // guards everything below
  std::optional<core::Credential> cred_;
  Scope scope_;
  bool hint_ = false;    // cred_ is a user name from the URL without a secret
  bool active_ = false;  // cred_ goes with every request inside the scope
  bool tried_ = false;   // the credential store was searched for this source (at most once)
  std::shared_ptr<httpauth::DigestSession> digest_;
  std::string reason_;
};

// The credentials of one run's sources: which one a source starts with, the Authorization of each
// request and redirect hop, and the answer to a refusal. Reads the task, the settings and the
// credential store through its Requester, and logs through it.
class Authenticator {
 public:
  explicit Authenticator(Requester& requester) : rq_(requester) {}
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The credential a new source starts with and whether it is only a hint (a user name).
  std::pair<std::optional<core::Credential>, bool> GivenCredential(const core::Context& ctx,
                                                                   const core::URL& url);
  // The task's named credential, for the task's own host only.
  std::optional<core::Credential> SelectedCredential(const core::Context& ctx,
                                                     const core::URL& url);
  // A stored credential for url of the asked types; none without types or store.
  std::optional<core::Credential> StoredCredential(const core::Context& ctx, const core::URL& url,
                                                   bool basic, bool bearer);
  // The Authorization value for a request to url, or "", and its Digest generation.
  std::pair<std::string, uint64_t> Authorization(Source& src, std::string_view method,
                                                 const core::URL& url);
  // Sets or removes Authorization on a redirect hop; strip: the hop lost the task's secrets.
  void AuthorizeHop(AuthStamp& stamp, core::HTTPRequest& hop, bool strip);
  // Why no credential may go to url, or "".
  std::string Withheld(const Source& src, const core::URL& url) const;
  // Whether to retry a 403 or 404 with a held credential.
  bool Unchallenged(Source& src, const core::HTTPResponse& resp);
  // Whether to retry a 401; when not, the source's refusal reason is set.
  bool Challenge(const core::Context& ctx, Source& src, const core::HTTPResponse& resp);

 private:
  Requester& rq_;
};

// The authentication facts of one request, attached by Requester::Build.
struct AuthStamp {
  Source* src = nullptr;
  bool copied = false;      // Authorization was set on the first request
  bool sent = false;        // the request as finally sent carries our Authorization
  uint64_t gen = 0;         // Digest generation of that header; 0 for Basic, Bearer or none
  bool redirected = false;  // the request reached its server by following a redirect

  // Marks the header of Build as set on the first request and sent.
  void Authorized(uint64_t generation);
};

// The stamp a request carries, or null.
std::shared_ptr<AuthStamp> StampOf(const core::HTTPRequest& req);

// The reason for a 401 that no credential can answer: "authentication required: no credential for
// <host>" when a usable scheme was offered; the Digest selection error when that is what failed;
// otherwise the (at most four) unsupported scheme names.
std::string Unanswered(std::string_view host, const std::vector<httpauth::Challenge>& challenges,
                       bool usable_offered, const core::Error& digest_err);

}  // namespace dovrik::httpdl
