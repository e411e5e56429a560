/*
 * Decides for each source whether a request may carry a credential, builds the Authorization
 * value, and works out from a refusal whether another attempt makes sense. Give fills a source's
 * AuthState, Authorization reads it for the first request and for redirect hops, and Unchallenged
 * and Challenge change it after a refusal. Neither of these two sends anything: they return true,
 * and the repeated request picks up the new state through Authorization. The AuthStamp on a
 * request records what that request really carried, since the shared state may have changed while
 * it was under way.
 */
#include "protocol/httpdl/auth.h"

#include <algorithm>

#include "core/enum_names.h"
#include "core/text.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

namespace {

constexpr std::string_view kCredHTTPWarning =
    "credential not sent over plain HTTP (security.requireHttpsForCredentials)";
constexpr std::string_view kDowngradeReason =
    "redirected from HTTPS to plain HTTP: credentials are not sent";
// Challenge compares against this text to decide whether to log the plain HTTP warning, so
// Withheld has to return exactly this constant.
constexpr std::string_view kHTTPSCredsReason =
    "a credential is available but not sent over plain HTTP (security.requireHttpsForCredentials)";
constexpr std::string_view kRejected = "the server rejected the credential";
constexpr std::string_view kNoCredential = "authentication required: no credential for ";

bool IsHTTPS(const core::URL& u) { return core::EqualFoldAscii(u.scheme, "https"); }

// The URL as the credential store sees it: never with user information.
std::string StoreURL(const core::URL& url) {
  // Works on a copy, so a name or password in the URL stays in the caller's object and does not
  // reach the store.
  core::URL bare = url;
  bare.user.reset();
  return bare.String();
}

core::Credential URLCredential(std::string username, std::string password) {
  core::Credential c;
  // Log lines about a retry show this fixed name, so neither the user name nor the password from
  // the URL appears there.
  c.name = "URL";
  c.type = core::CredentialType::kBasic;
  c.username = std::move(username);
  c.secret = std::move(password);
  return c;
}

}  // namespace

Scope ScopeOf(const core::URL& url) {
  Scope s{core::AsciiLower(url.Hostname()), url.Port()};
  // Filling in the default port lets a URL that spells out 443 and one that leaves it out compare
  // as equal.
  if (s.port.empty()) s.port = IsHTTPS(url) ? "443" : "80";
  return s;
}

bool Scope::Covers(const core::URL& url) const {
  Scope other = ScopeOf(url);
  if (other.host != host) return false;
  // A scope on port 80 covers https on 443, but not plain HTTP sent to port 443, which is why the
  // scheme is checked too. A scope on port 8080 gets no such upgrade.
  return other.port == port || (port == "80" && other.port == "443" && IsHTTPS(url));
}

void AuthState::Give(std::optional<core::Credential> cred, bool hint, const core::URL& url) {
  if (!cred) return;
  std::lock_guard lock(mu_);
  // Worked out before cred is moved from on the next line. A Basic credential for plain HTTP stays
  // inactive until Challenge or Unchallenged switches it on.
  active_ = cred->type == core::CredentialType::kBearer || IsHTTPS(url);
  cred_ = std::move(cred);
  hint_ = hint;
  scope_ = ScopeOf(url);
}

core::Result<LeaveFunc> AuthState::Enter(const core::Context& ctx) {
  std::shared_ptr<httpauth::DigestSession> digest;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock. Waiting for a turn with the lock held would block
    // Authorization and Challenge for every other connection of the source.
    digest = digest_;
  }
  if (!digest) return LeaveFunc([] {});
  auto release = digest->Enter(ctx);
  if (!release) return core::Fail(release.error());
  // The session stays alive until its turn is given back, even if a challenge replaced it.
  return LeaveFunc([digest, release = std::move(*release)] { release(); });
}

void AuthState::Answered(const core::HTTPResponse& resp) {
  auto stamp = StampOf(resp.request);
  // Generation 0 means the request carried no Digest answer, so a session has nothing to learn
  // from it.
  if (!stamp || stamp->gen == 0 || resp.status >= 400) return;
  std::shared_ptr<httpauth::DigestSession> digest;
  {
    std::lock_guard lock(mu_);
    digest = digest_;
  }
  if (!digest) return;
  const auto* info = resp.header.Values("Authentication-Info");
  digest->Accepted(info ? *info : std::vector<std::string>{}, stamp->gen);
}

std::string AuthState::Refusal() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void AuthStamp::Authorized(uint64_t generation) {
  // Stays true through all redirects, while AuthorizeHop rewrites sent and gen on each hop.
  copied = true;
  sent = true;
  gen = generation;
}

std::shared_ptr<AuthStamp> StampOf(const core::HTTPRequest& req) {
  // The cast is not checked at run time: a tag must be empty or hold an AuthStamp. An empty tag
  // gives null, which callers test for.
  return std::static_pointer_cast<AuthStamp>(req.tag);
}

std::string Unanswered(std::string_view host, const std::vector<httpauth::Challenge>& challenges,
                       bool usable_offered, const core::Error& digest_err) {
  if (usable_offered) return std::string(kNoCredential) + std::string(host);
  if (digest_err) {
    return "the Digest challenge of the server cannot be answered: " + digest_err.Message();
  }
  std::vector<std::string_view> names;
  // The names come from the server, so the message is bounded: at most four names, none longer
  // than 24 characters, no repeats. The offers ntlm, ntlm, negotiate become "ntlm, negotiate".
  for (const auto& c : challenges) {
    if (names.size() == 4) break;
    if (c.scheme.size() > 24 || std::find(names.begin(), names.end(), c.scheme) != names.end()) {
      continue;
    }
    names.push_back(c.scheme);
  }
  std::string list;
  for (auto name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return "the server only offers authentication schemes that are not supported (" + list + ")";
}

std::pair<std::optional<core::Credential>, bool> Authenticator::GivenCredential(
    const core::Context& ctx, const core::URL& url) {
  // The order is the precedence. A password in the URL wins, even an empty one, then the task's
  // own credential, then a stored one with the URL's user name, and last the bare name as a hint.
  // Without a user name the store is left alone until a server asks.
  if (url.user && url.user->password_set) {
    return {URLCredential(url.user->username, url.user->password), false};
  }
  if (auto selected = SelectedCredential(ctx, url)) return {std::move(selected), false};
  if (url.user && !url.user->username.empty()) {
    auto stored = StoredCredential(ctx, url, true, false);
    if (stored && stored->username == url.user->username) return {std::move(stored), false};
    return {URLCredential(url.user->username, ""), true};
  }
  return {std::nullopt, false};
}

std::optional<core::Credential> Authenticator::SelectedCredential(const core::Context& ctx,
                                                                  const core::URL& url) {
  const std::string& id = rq_.task().options.credential_id;
  // The host must be the task's own, ignoring case, so a source on another host never receives the
  // credential chosen for the task.
  if (id.empty() || rq_.task_host().empty() ||
      !core::EqualFoldAscii(url.Hostname(), rq_.task_host())) {
    return std::nullopt;
  }
  if (!rq_.env().credentials) return std::nullopt;
  auto cred = rq_.env().credentials->Get(ctx, id);
  if (!cred) {
    rq_.WarnOnceKey("cred-missing", "credential not found", {{"credentialId", id}});
    return std::nullopt;
  }
  if (cred->type != core::CredentialType::kBasic && cred->type != core::CredentialType::kBearer) {
    rq_.WarnOnceKey("cred-type", "credential type not usable for HTTP",
                    {{"type", std::string(core::ToString(cred->type))}});
    return std::nullopt;
  }
  return std::move(*cred);
}

std::optional<core::Credential> Authenticator::StoredCredential(const core::Context& ctx,
                                                                const core::URL& url, bool basic,
                                                                bool bearer) {
  if ((!basic && !bearer) || !rq_.env().credentials) return std::nullopt;
  std::vector<core::CredentialType> types;
  if (basic) types.push_back(core::CredentialType::kBasic);
  if (bearer) types.push_back(core::CredentialType::kBearer);
  auto found = rq_.env().credentials->FindForURL(ctx, StoreURL(url), types);
  // A failed lookup counts as no credential, so a store error does not fail the request here.
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::pair<std::string, uint64_t> Authenticator::Authorization(Source& src, std::string_view method,
                                                              const core::URL& url) {
  AuthState& a = src.auth;
  {
    std::lock_guard lock(a.mu_);
    if (!a.active_ || !a.cred_ || !a.scope_.Covers(url)) return {"", 0};
    // When the setting forbids plain HTTP, control leaves this block without returning, so the
    // warning below is logged after the lock is released.
    if (!(rq_.cfg().https_creds && !IsHTTPS(url))) {
      // Checked before the credential's type, because a Digest session also rests on a Basic
      // credential and would otherwise be sent as Basic.
      if (a.digest_) {
        auto auth = a.digest_->Authorize(method, url.RequestURI());
        return {std::move(auth.value), auth.gen};
      }
      if (a.cred_->type == core::CredentialType::kBearer) return {"Bearer " + a.cred_->secret, 0};
      return {"Basic " + core::Base64Encode(a.cred_->username + ":" + a.cred_->secret), 0};
    }
  }
  rq_.WarnOnceKey("cred-http", kCredHTTPWarning, {{"host", url.Hostname()}});
  return {"", 0};
}

void Authenticator::AuthorizeHop(AuthStamp& stamp, core::HTTPRequest& hop, bool strip) {
  stamp.redirected = true;
  std::pair<std::string, uint64_t> due{"", 0};
  if (!strip && stamp.src != nullptr) due = Authorization(*stamp.src, hop.method, hop.url);
  if (!due.first.empty()) {
    hop.header.Set("Authorization", due.first);
  } else if (stamp.copied) {
    hop.header.Del("Authorization");
  }
  stamp.sent = !due.first.empty();
  stamp.gen = due.first.empty() ? 0 : due.second;
}

std::string Authenticator::Withheld(const Source& src, const core::URL& url) const {
  if (IsHTTPS(url)) return {};
  // Comes before the setting is looked at: a source that began on https never sends a credential
  // to plain HTTP, even where the setting would allow it.
  if (IsHTTPS(src.orig)) return std::string(kDowngradeReason);
  if (rq_.cfg().https_creds) return std::string(kHTTPSCredsReason);
  return {};
}

bool Authenticator::Unchallenged(Source& src, const core::HTTPResponse& resp) {
  if (resp.status != 403 && resp.status != 404) return false;
  const core::URL& url = resp.request.url;
  std::string withheld = Withheld(src, url);
  std::string name;
  {
    std::lock_guard lock(src.auth.mu_);
    AuthState& a = src.auth;
    if (!a.cred_ || a.active_ || !a.scope_.Covers(url) || !withheld.empty()) return false;
    // Also limits this to one retry, since a second 403 or 404 finds the credential active and
    // returns false. Only Basic credentials are ever held inactive, hence the scheme named in the
    // log line.
    a.active_ = true;
    name = a.cred_->name;
  }
  rq_.Logf(core::Level::kInfo, "request refused without a challenge, retrying with credentials",
           {{"host", url.Hostname()}, {"credential", name}, {"scheme", "Basic"}});
  return true;
}

bool Authenticator::Challenge(const core::Context& ctx, Source& src,
                              const core::HTTPResponse& resp) {
  const auto* values = resp.header.Values("WWW-Authenticate");
  auto challenges = httpauth::ParseChallenges(values ? *values : std::vector<std::string>{});
  const core::URL& url = resp.request.url;
  std::string host = core::AsciiLower(url.Hostname());
  std::string withheld = Withheld(src, url);
  auto stamp = StampOf(resp.request);
  bool sent = stamp && stamp->sent;
  uint64_t gen = stamp ? stamp->gen : 0;
  bool redirected = stamp && stamp->redirected;

  // Log lines and warnings wait until the lock is given back.
  bool warn_http = false;
  std::string adopted_name, scheme;
  bool retry = [&] {
    AuthState& a = src.auth;
    std::lock_guard lock(a.mu_);
    bool covering = a.cred_ && a.scope_.Covers(url);
    bool in_use = covering && a.active_;
    if (in_use) {
      if (!withheld.empty()) {
        a.reason_ = withheld;
        return false;
      }
      if (!sent) {
        // Another connection may have switched the credential on while this request was under way,
        // so the 401 says nothing about the credential itself.
        if (!redirected) return true;  // the credential is due here and goes with the retry
        a.reason_ = "credentials are not sent across a redirect from another host";
        return false;
      }
      if (a.digest_) {
        // True keeps the session and retries with it; scheme then stays empty and no log line is
        // written. After false, a hint goes on to the store search below, as its empty password
        // may be all that was wrong.
        if (a.digest_->Challenged(challenges, gen)) return true;
        if (!a.hint_) {
          a.reason_ = kRejected;
          return false;
        }
      }
    }

    auto selected = httpauth::SelectDigest(challenges);
    bool digest_usable = selected.challenge.has_value();
    bool basic_offered = httpauth::Offers(challenges, "basic");
    bool bearer_offered = httpauth::Offers(challenges, "bearer");
    bool basic_held = covering && a.cred_->type == core::CredentialType::kBasic;
    // Covers a source that sent Basic unasked while the server offers Digest but not Basic: the
    // same name and password get one more attempt as Digest. It cannot repeat, because by then a
    // session exists and its rejection returns above.
    bool to_digest = in_use && basic_held && !a.hint_ && digest_usable && !basic_offered;

    if (in_use && !to_digest && !a.hint_) {
      a.reason_ = kRejected;
      return false;
    }
    // A held Basic credential that was not yet sent is worth trying even when the 401 names no
    // scheme.
    if (challenges.empty() && !(basic_held && !a.active_)) {
      a.reason_ = "the server names no authentication scheme";
      return false;
    }

    std::optional<core::Credential> chosen;
    bool hint = false;
    if (basic_held && (!in_use || to_digest) &&
        (basic_offered || digest_usable || challenges.empty())) {
      chosen = a.cred_;
      hint = a.hint_;
    } else {
      if (a.tried_) {
        if (a.reason_.empty()) a.reason_ = std::string(kNoCredential) + host;
        return false;
      }
      // Set before the lookup, so a search that finds nothing also counts and later refusals do
      // not query the store again.
      a.tried_ = true;
      chosen = StoredCredential(ctx, url, basic_offered || digest_usable, bearer_offered);
    }
    if (!chosen) {
      a.reason_ = Unanswered(host, challenges, basic_offered || bearer_offered || digest_usable,
                             selected.error);
      return false;
    }
    // Checked only once a credential is in hand, so a source without one reports the missing
    // credential and not the plain HTTP rule.
    if (!withheld.empty()) {
      warn_http = withheld == kHTTPSCredsReason;
      a.reason_ = withheld;
      return false;
    }

    // Authorization prefers a session over everything else, so an old one left here would hide a
    // newly chosen Bearer or Basic credential.
    a.digest_.reset();
    if (chosen->type == core::CredentialType::kBearer) {
      // With both schemes offered, plain HTTP gets Digest, which keeps the password off the wire,
      // and https gets Basic, since the connection is already encrypted.
      scheme = "Bearer";
    } else if (digest_usable && (!basic_offered || !IsHTTPS(url))) {
      a.digest_ = std::make_shared<httpauth::DigestSession>(chosen->username, chosen->secret,
                                                            *selected.challenge);
      scheme = "Digest";
    } else {
      scheme = "Basic";
    }
    adopted_name = chosen->name;
    a.cred_ = std::move(chosen);
    a.hint_ = hint;
    // The scope moves to the URL that sent the refusal, which after a redirect may be another host
    // than the source's own.
    a.scope_ = ScopeOf(url);
    a.active_ = true;
    a.reason_.clear();
    return true;
  }();

  if (warn_http) rq_.WarnOnceKey("cred-http", kCredHTTPWarning, {{"host", url.Hostname()}});
  if (retry && !scheme.empty()) {
    rq_.Logf(core::Level::kInfo, "server requested authentication, retrying with credentials",
             {{"host", url.Hostname()}, {"credential", adopted_name}, {"scheme", scheme}});
  }
  return retry;
}

}  // namespace dovrik::httpdl
