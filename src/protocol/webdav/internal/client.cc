/*
 * Sends PROPFIND requests for one target and turns the answers into a resource or a task error.
 * Stat sets a deadline, calls Propfind and matches the parsed responses with the URL that
 * answered. Propfind loops over Send and sends again after a challenge it can answer, a first
 * refusal without credentials, or a redirect. Challenged and Unchallenged leave their decisions in
 * presented_ and digest_, which Authorize reads when the next request is built, so a later call on
 * the same client starts with the authentication already worked out.
 */
#include "protocol/webdav/internal/client.h"

#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "httpauth/challenge.h"
#include "netx/slot_request.h"
#include "protocol/httpdl/options.h"
#include "security/redact.h"

namespace dovrik::webdav {

// Stat tests for this value with core::Is and then reports no resource instead of failing.
const core::Error ErrNoPropfind = core::Error::New("the server does not support PROPFIND");

// OnStart in multistatus.cc stores exactly these properties, so a new one needs a change in both
// places.
const std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/>"
    "<D:getcontenttype/></D:prop></D:propfind>";

namespace {

using core::ErrorKind;

// Together with the single resend that Unchallenged grants, these limits end the loop in Propfind:
// at most 1 + 3 + 1 + 5 = 10 requests for one call.
constexpr int kMaxChallengeRepeats = 3;
constexpr int kMaxRedirects = 5;

// Only the message is cut, to 200 bytes, since parser text can quote a label sent by the server;
// err itself goes along as the cause.
core::Error ProtocolError(std::string_view op, const core::Error& err) {
  std::string text = err.Message();
  if (text.size() > 200) text.resize(200);
  auto te = core::NewError(ErrorKind::kServerError, std::string(op),
                           "invalid WebDAV multistatus answer: " + text, err);
  te->retryable = false;
  return core::Error(te);
}

}  // namespace

// For user "u" and secret "p" the Basic form encodes "u:p" and gives "Basic dTpw". Without a
// credential the result is empty.
std::string AuthInfo::Header() const {
  if (!cred) return "";
  if (cred->type == core::CredentialType::kBearer) return "Bearer " + cred->secret;
  return "Basic " + core::Base64Encode(cred->username + ":" + cred->secret);
}

std::string AuthInfo::Token() const {
  return cred && cred->type == core::CredentialType::kBearer ? Header() : "";
}

std::string AuthInfo::DataURL(const core::URL& url) const {
  if (!cred || cred->type != core::CredentialType::kBasic) return url.String();
  // Works on a copy, so the caller's URL stays as it was. The returned text holds the secret in
  // clear and does not belong in logs or messages.
  core::URL u = url;
  u.user = core::Userinfo::UserPassword(cred->username, cred->secret);
  return u.String();
}

// The order of the arguments matters: http to https passes, https to http does not.
bool SameOrigin(const core::URL& first, const core::URL& next) {
  if (!core::EqualFoldAscii(first.host, next.host)) return false;
  return core::EqualFoldAscii(first.scheme, next.scheme) ||
         (core::EqualFoldAscii(first.scheme, "http") && core::EqualFoldAscii(next.scheme, "https"));
}

core::Result<std::unique_ptr<Client>> Client::New(const core::Env& env, AuthInfo auth,
                                                  std::string_view proxy, std::string_view ua,
                                                  std::shared_ptr<core::Reporter> report,
                                                  core::Duration timeout) {
  core::ClientOptions copts;
  copts.proxy = std::string(proxy);
  // Redirects must come back as plain answers, because Propfind checks the origin and counts the
  // hops before it sends anything to the new URL.
  copts.no_redirect = true;
  // HTTP/1.1 like the transfers themselves: a server that refuses a PROPFIND before reading its
  // body resets an HTTP/2 stream, and the refusal (a 401 asking for credentials) reads as a
  // network failure.
  copts.disable_http2 = true;
  auto http = env.http->Client(copts);
  if (!http) return core::Fail(core::ClassifyNetError(http.error(), "connect", ""));
  auto c = std::unique_ptr<Client>(new Client());
  c->env_ = env;
  c->http_ = std::move(*http);
  // Read before auth is moved from on the next line. With early set, the first request already
  // carries the credential; otherwise it waits for a refusal.
  c->presented_ = auth.cred && auth.early;
  c->auth_ = std::move(auth);
  c->ua_ = httpdl::UserAgent(env, ua);
  c->report_ = std::move(report);
  c->timeout_ = timeout;
  return c;
}

void Client::Logf(core::Level level, std::string_view message, const core::StringMap& attrs) const {
  if (report_) report_->Log(static_cast<int>(level), message, attrs);
  std::vector<core::Attr> list;
  for (const auto& [k, v] : attrs) list.emplace_back(k, core::Value(v));
  env_.logger.Log(level, "webdav: " + std::string(message), std::move(list));
}

void Client::Authorize(core::HTTPRequest& req) {
  // 0 marks a request without a Digest answer. Send and Challenged read gen_ afterwards, so no
  // value may remain from an earlier request.
  gen_ = 0;
  if (!auth_.cred || !core::EqualFoldAscii(req.url.Hostname(), auth_.host)) return;
  if (digest_) {
    auto a = digest_->Authorize(req.method, req.url.RequestURI());
    req.header.Set("Authorization", a.value);
    gen_ = a.gen;
    return;
  }
  if (presented_) req.header.Set("Authorization", auth_.Header());
}

core::Result<core::HTTPResponse> Client::Send(const core::Context& ctx, const core::URL& url,
                                              std::string_view depth, std::string_view op) {
  // Authorized once the slot is held, so that a Digest nonce count is not spent waiting for it.
  auto build = [&]() -> core::Result<core::HTTPRequest> {
    core::HTTPRequest req;
    req.method = "PROPFIND";
    req.url = url;
    req.ctx = ctx;
    req.body = std::string(kPropfindBody);
    req.header.Set("Depth", std::string(depth));
    req.header.Set("Content-Type", "application/xml; charset=\"utf-8\"");
    req.header.Set("Accept", "application/xml, text/xml");
    req.header.Set("User-Agent", ua_);
    // Comes after the method and the URL are set, as a Digest answer is computed from both.
    Authorize(req);
    return req;
  };
  auto resp = netx::SendOnSlot(ctx, *env_.http, *http_,
                               {.host = url.Hostname(), .op = std::string(op)}, build);
  if (!resp) return core::Fail(resp.error());
  if (digest_ && gen_ != 0 && resp->status < 400) {
    const auto* info = resp->header.Values("Authentication-Info");
    digest_->Accepted(info ? *info : std::vector<std::string>{}, gen_);
  }
  return std::move(*resp);
}

// True means that sending again is worthwhile; the authentication for that next request has then
// been prepared as a side effect.
bool Client::Challenged(const core::HTTPResponse& resp) {
  const auto* values = resp.header.Values("WWW-Authenticate");
  auto challenges = httpauth::ParseChallenges(values ? *values : std::vector<std::string>{});
  auto selected = httpauth::SelectDigest(challenges);
  bool basic = httpauth::Offers(challenges, "basic");
  bool bearer = !basic && httpauth::Offers(challenges, "bearer");
  // Cleared on each 401, so that StatusError explains the latest refusal and not an older one.
  unanswered_.clear();
  if (!basic && !bearer && !selected.challenge && !challenges.empty()) {
    unanswered_ = selected.error ? "the Digest challenge of the server cannot be answered: " +
                                       selected.error.Message()
                                 : "the server only offers authentication schemes Dovrik does not "
                                   "support (Basic, Bearer and Digest are)";
    return false;
  }
  if (!auth_.cred || !core::EqualFoldAscii(resp.request.url.Hostname(), auth_.host)) return false;
  if (digest_) return digest_->Challenged(challenges, gen_);
  if (auth_.cred->type == core::CredentialType::kBasic) {
    bool https = core::EqualFoldAscii(resp.request.url.scheme, "https");
    // If the server offers both Basic and Digest, http takes Digest, as Basic would send the
    // password readable, and https takes Basic. Digest offered without Basic is used for either
    // scheme.
    if (selected.challenge && (!basic || !https)) {
      digest_ = std::make_unique<httpauth::DigestSession>(auth_.cred->username, auth_.cred->secret,
                                                          *selected.challenge);
      return true;
    }
    // A 401 that names no scheme at all is treated like an offer of Basic. Once presented_ is set,
    // the same credential is not tried this way again.
    if (!presented_ && (basic || challenges.empty())) {
      presented_ = true;
      return true;
    }
  }
  return false;
}

// A server may answer an anonymous request with 403 or 404 where a 401 would be expected. A
// credential for this host that has not been used yet is then sent; setting presented_ keeps this
// to one resend.
bool Client::Unchallenged(const core::HTTPResponse& resp) {
  if ((resp.status != 403 && resp.status != 404) || !auth_.cred || presented_ || digest_ ||
      !core::EqualFoldAscii(resp.request.url.Hostname(), auth_.host)) {
    return false;
  }
  presented_ = true;
  return true;
}

core::Error Client::StatusError(core::HTTPResponse& resp, std::string_view op) {
  auto te = core::HTTPStatusError(resp.status, resp.header.Get("Retry-After"),
                                  resp.request.url.Hostname(), op);
  // The order decides the text: a withheld credential or an unanswerable challenge explains the
  // 401 better than whether a credential was sent.
  if (resp.status == 401) {
    if (auth_.withheld) {
      te->message +=
          ": a credential is configured but not sent over plain HTTP "
          "(security.requireHttpsForCredentials): use webdavs:// / https:// or disable the setting";
    } else if (!unanswered_.empty()) {
      te->message += ": " + unanswered_;
    } else if (presented_ || digest_) {
      te->message += ": the server rejected the credential";
    } else {
      te->message += ": authentication required, store a credential for " +
                     resp.request.url.Hostname();
    }
  }
  netx::DrainBody(*resp.body);
  return core::Error(te);
}

core::Result<std::pair<core::HTTPResponse, core::URL>> Client::Propfind(const core::Context& ctx,
                                                                       const core::URL& start,
                                                                       std::string_view depth,
                                                                       std::string_view op) {
  core::URL url = start;
  int repeats = 0;
  int redirects = 0;
  while (true) {
    auto resp = Send(ctx, url, depth, op);
    if (!resp) return core::Fail(resp.error());
    int status = resp->status;
    if (status == 207) return std::pair{std::move(*resp), url};
    // Challenged runs before the limit is tested, so unanswered_ is up to date even for the fourth
    // 401, which is no longer answered.
    if (status == 401 && Challenged(*resp) && repeats < kMaxChallengeRepeats) {
      ++repeats;
      // Done before the next Send, since a request keeps its per-host slot until its body is
      // closed.
      netx::DrainBody(*resp->body);
      continue;
    }
    if (status != 401 && Unchallenged(*resp)) {
      netx::DrainBody(*resp->body);
      continue;
    }
    switch (status) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308: {
        std::string location = resp->header.Get("Location");
        netx::DrainBody(*resp->body);
        auto ref = core::ParseURL(location);
        // An empty Location is tested on its own: as a reference it would resolve to the current
        // URL and only repeat the request.
        if (location.empty() || !ref) {
          return core::Fail(core::NewError(ErrorKind::kHTTP, std::string(op),
                                           "PROPFIND redirect without a valid Location",
                                           ref ? core::Error() : ref.error()));
        }
        core::URL next = url.ResolveReference(*ref);
        // Compared with start and not with the previous hop, so a chain of redirects cannot drift
        // to another host step by step.
        if (!SameOrigin(start, next)) {
          return core::Fail(core::NewError(
              ErrorKind::kUnsupported, std::string(op),
              "PROPFIND redirected to another host (" + security::RedactURL(next.Redacted()) +
                  "): not followed"));
        }
        if (redirects >= kMaxRedirects) {
          return core::Fail(
              core::NewError(ErrorKind::kHTTP, std::string(op), "too many PROPFIND redirects"));
        }
        next.user.reset();
        next.fragment.clear();
        next.raw_fragment.clear();
        ++redirects;
        url = std::move(next);
        continue;
      }
      case 405:
      case 501:
        netx::DrainBody(*resp->body);
        return core::Fail(ErrNoPropfind);
      default:
        return core::Fail(StatusError(*resp, op));
    }
  }
}

core::Result<std::pair<std::optional<Resource>, core::URL>> Client::Stat(const core::Context& ctx,
                                                                       const core::URL& url,
                                                                       std::string_view op) {
  auto [own, cancel] = core::WithTimeout(ctx, timeout_);
  // Picks the error to report: the caller's own cancellation or deadline first, then the timeout
  // set here as a retryable error, else the failure as it came.
  auto ctx_err = [&](const core::Error& err) -> core::Error {
    if (ctx.Err()) return ctx.Err();
    if (!core::Is(own.Err(), core::ErrDeadlineExceeded)) return err;
    auto te = core::NewError(ErrorKind::kTimeout, std::string(op),
                             "the WebDAV server did not answer in time", err);
    te->host = url.Hostname();
    te->retryable = true;
    return core::Error(te);
  };
  auto answer = Propfind(own, url, "0", op);
  if (!answer) {
    cancel();
    if (core::Is(answer.error(), ErrNoPropfind)) {
      Logf(core::Level::kInfo, "server without PROPFIND support, using plain HTTP",
           {{"host", url.Hostname()}});
      return std::pair{std::optional<Resource>(), url};
    }
    return core::Fail(ctx_err(answer.error()));
  }
  auto& [resp, answered] = *answer;
  std::optional<Resource> match, first;
  int counted = 0;
  auto parsed = ParseMultistatus(*resp.body, kStatLimit, [&](const DavResponse& r) {
    Resource res;
    if (!ToResource(r, res)) return true;
    ++counted;
    if (!first) first = res;
    core::URL href;
    // Resolved against the URL that answered, which after a redirect is not the one asked for.
    if (ResolveHref(answered, res.href, href) && SamePath(href, answered)) {
      match = std::move(res);
      return false;
    }
    // Ends a long answer after 64 usable resources without a match; responses that ToResource
    // rejects are not counted.
    return counted < kMaxResources;
  });
  resp.body->Close();
  core::URL final_url = answered;
  if (!parsed) {
    const core::Error& err = parsed.error();
    // own.Err() is read before cancel(), so that it tells of a deadline or a cancelled caller and
    // not of the cancel() below.
    core::Error out = own.Err() ? ctx_err(err) : ProtocolError(op, err);
    cancel();
    return core::Fail(out);
  }
  cancel();
  // A sole resource is accepted under another path, as when a proxy rewrites paths: asked for
  // /dav/f, the server may name /f. With two or more and no match, any choice would be a guess, so
  // the call fails.
  if (!match && counted == 1) match = first;
  if (!match) {
    return core::Fail(ProtocolError(op, core::Error::New("no answer for the requested resource")));
  }
  return std::pair{std::move(match), std::move(final_url)};
}

}  // namespace dovrik::webdav
