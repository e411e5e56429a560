/*
 * Turns a WebDAV link into a plain HTTP transfer. Prepare parses the URL, settles on at most one
 * credential and builds the client; Probe and Run both start there, call Stat once and stop at a
 * collection. Stat also returns the URL the server finally answered at, and that URL is what the
 * HTTP downloader in opts_.http receives. The credential goes along either inside DataURL or as an
 * Authorization value from Token. A credential that may not cross plain HTTP is dropped in
 * ResolveAuth, so the later steps see only the withheld flag.
 */
#include "protocol/webdav/downloader.h"

#include "core/errors.h"
#include "core/settings.h"
#include "core/text.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/webdav/internal/client.h"

namespace dovrik::webdav {
namespace {

using core::ErrorKind;
using std::chrono::seconds;

// Prepare logs this as a warning and carries on without the credential, so the text has to name
// both the setting and the ways out.
constexpr std::string_view kWithheld =
    "a credential is configured but not sent over plain HTTP "
    "(security.requireHttpsForCredentials): use webdavs:// / https:// or disable the setting";

// Lower-cases first, so "DAV" gives "http". An empty result means the scheme is not accepted;
// ParseURL turns it into a refusal.
std::string TransportScheme(std::string_view scheme) {
  std::string s = core::AsciiLower(scheme);
  if (s == "webdav" || s == "dav" || s == "http") return "http";
  if (s == "webdavs" || s == "davs" || s == "https") return "https";
  return "";
}

// Without settings, credentials stay off plain HTTP.
bool RequireHTTPS(const core::Env& env) {
  if (!env.settings) return true;
  // Asked again on each call, so a hook made by Authorizer follows the settings in force when the
  // request goes out. A null snapshot counts as strict.
  auto s = env.settings();
  return !s || s->security.require_https_for_credentials;
}

core::Error AuthRefusalError(std::string message, core::Error cause = core::Error()) {
  return core::NewError(ErrorKind::kAuthRequired, "connect", std::move(message), std::move(cause));
}

// The order is a password in the URL, then the selected credential, then a search of the store.
// Finding nothing is no error: the result then holds only the host and the request goes out
// anonymously.
core::Result<AuthInfo> ResolveAuth(const core::Context& ctx, const core::Env& env,
                                   const Target& target, std::string_view credential_id) {
  AuthInfo info;
  info.host = core::AsciiLower(target.http.Hostname());
  std::optional<core::Credential> cred;
  if (target.user && target.user->password_set) {
    cred = core::Credential{.type = core::CredentialType::kBasic,
                            .username = target.user->username,
                            .secret = target.user->password};
  } else if (!credential_id.empty()) {
    // An explicit selection never falls back to the search below: a missing store, an unknown id
    // or an unusable type ends the call.
    if (!env.credentials) return core::Fail(AuthRefusalError("no credential store available"));
    auto got = env.credentials->Get(ctx, credential_id);
    if (!got)
      return core::Fail(AuthRefusalError("the selected credential does not exist", got.error()));
    if (got->type != core::CredentialType::kBasic && got->type != core::CredentialType::kBearer) {
      return core::Fail(
          AuthRefusalError("the selected credential cannot be used for WebDAV (type " +
                           std::string(core::ToString(got->type)) + ")"));
    }
    cred = std::move(*got);
  } else if (env.credentials) {
    bool user_only = target.user.has_value();
    std::vector<core::CredentialType> types = {core::CredentialType::kBasic};
    if (!user_only) types.push_back(core::CredentialType::kBearer);
    auto found = env.credentials->FindForURL(ctx, target.http.String(), types);
    if (!found) return core::Fail(AuthRefusalError("looking up credentials failed", found.error()));
    cred = std::move(*found);
    if (cred && user_only && cred->username != target.user->username) cred.reset();
  }
  if (!cred) return info;
  // ParseURL has reduced the scheme to "http" or "https", so an exact comparison is enough. The
  // early return leaves info.cred empty.
  if (target.http.scheme == "http" && RequireHTTPS(env)) {
    info.withheld = true;
    return info;
  }
  // Only Basic over plain HTTP stays false: it waits for the server's challenge, which may ask for
  // Digest and so keep the password itself off the wire.
  info.early = cred->type == core::CredentialType::kBearer || target.http.scheme == "https";
  info.cred = std::move(cred);
  return info;
}

struct Prepared {
  Target target;
  std::unique_ptr<Client> client;
};

core::Result<Prepared> Prepare(const Options& opts, const core::Context& ctx, const core::Env& env,
                               std::string_view url, std::string_view credential_id,
                               std::string_view proxy, std::string_view ua,
                               std::shared_ptr<core::Reporter> report) {
  if (!env.http) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "connect", "no HTTP client factory"));
  }
  auto target = ParseURL(url);
  if (!target) return core::Fail(target.error());
  auto auth = ResolveAuth(ctx, env, *target, credential_id);
  if (!auth) return core::Fail(auth.error());
  // Both values are copied out here because auth is moved into the client before the warning is
  // logged.
  bool withheld = auth->withheld;
  std::string host = auth->host;
  core::Duration timeout = opts.stat_timeout > core::Duration{0} ? opts.stat_timeout : seconds(30);
  auto client = Client::New(env, std::move(*auth), proxy, ua, std::move(report), timeout);
  if (!client) return core::Fail(client.error());
  if (withheld) (*client)->Logf(core::Level::kWarn, kWithheld, {{"host", host}});
  return Prepared{std::move(*target), std::move(*client)};
}

core::Error CollectionError(const AuthInfo& auth) {
  auto te = core::NewError(ErrorKind::kUnsupported, "probe", "directory: use ListDir");
  te->host = auth.host;
  return core::Error(te);
}

}  // namespace

core::Result<Target> ParseURL(std::string_view text) {
  auto refuse = [](std::string m) {
    return core::Fail(core::NewError(ErrorKind::kInvalidInput, "probe", std::move(m)));
  };
  auto u = core::ParseURL(core::TrimSpace(text));
  if (!u) return refuse("invalid WebDAV URL");
  std::string scheme = TransportScheme(u->scheme);
  if (scheme.empty()) {
    return refuse(
        "not a WebDAV URL (webdav://, webdavs://, dav://, davs://, http:// or https://)");
  }
  if (u->Hostname().empty()) return refuse("WebDAV URL without host");
  Target t;
  t.user = u->user;
  t.http = *u;
  t.http.scheme = scheme;
  t.http.user.reset();
  t.http.fragment.clear();
  t.http.raw_fragment.clear();
  if (t.http.path.empty()) {
    t.http.path = "/";
    // The escaped form is cleared together with the path, so the two cannot disagree about "/".
    t.http.raw_path.clear();
  }
  return t;
}

httpdl::PrepareHook Authorizer(const core::Env& env, std::string host, bool final_https,
                               std::string value) {
  // The hook owns copies of everything it needs, as it runs after this function has returned. A
  // request to another host passes unchanged and without an error.
  return [env, host = std::move(host), final_https, value = std::move(value)](
             core::HTTPRequest& req) {
    if (!core::EqualFoldAscii(req.url.Hostname(), host)) return core::Error();
    if (req.url.scheme == "https" || (!final_https && !RequireHTTPS(env))) {
      req.header.Set("Authorization", value);
    }
    return core::Error();
  };
}

Downloader::Downloader(Options opts) : opts_(std::move(opts)) {
  if (opts_.stat_timeout <= core::Duration{0}) opts_.stat_timeout = seconds(30);
  if (opts_.list_timeout <= core::Duration{0}) opts_.list_timeout = seconds(120);
  if (!opts_.http) opts_.http = httpdl::New();
}

bool Downloader::CanHandle(const core::Task& task) const {
  auto u = core::ParseURL(core::TrimSpace(task.url));
  if (!u || u->Hostname().empty()) return false;
  std::string s = core::AsciiLower(u->scheme);
  if (s == "webdav" || s == "webdavs" || s == "dav" || s == "davs") {
    return task.kind == core::Kind::kWebDAV || task.kind == core::Kind::kHTTP ||
           task.kind == core::Kind::kNone;
  }
  // An http or https link is taken only when the task is explicitly of kind WebDAV; with no kind
  // set it is declined here.
  return (s == "http" || s == "https") && task.kind == core::Kind::kWebDAV;
}

std::string Downloader::Name() const { return "webdav"; }

core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env& env,
                                                  const core::ProbeRequest& request) {
  auto prep = Prepare(opts_, ctx, env, request.url, request.credential_id, request.proxy, "",
                      nullptr);
  if (!prep) return core::Fail(prep.error());
  auto stat = prep->client->Stat(ctx, prep->target.http, "probe");
  if (!stat) return core::Fail(stat.error());
  // resource is empty when the server has no PROPFIND; the HTTP probe then decides alone.
  auto& [resource, final_url] = *stat;
  const AuthInfo& auth = prep->client->auth();
  if (resource && resource->is_dir) return core::Fail(CollectionError(auth));

  core::ProbeRequest http_req;
  http_req.url = auth.DataURL(final_url);
  http_req.headers = request.headers;
  // Set after the caller's headers are copied, so the token replaces an "Authorization" entry
  // given there.
  if (std::string token = auth.Token(); !token.empty()) http_req.headers["Authorization"] = token;
  http_req.cookies = request.cookies;
  http_req.referer = request.referer;
  http_req.proxy = request.proxy;
  auto out = opts_.http->Probe(ctx, env, http_req);
  if (!out) return out;
  out->url = request.url;
  out->kind = core::Kind::kWebDAV;
  if (resource) {
    // The HTTP answer wins and the PROPFIND only fills gaps. A negative size means unknown, as
    // with a chunked answer.
    if (out->size < 0 && resource->size >= 0) out->size = resource->size;
    if (out->etag.empty()) out->etag = resource->etag;
    if (out->last_modified.empty()) out->last_modified = resource->last_modified;
    if (out->content_type.empty()) out->content_type = resource->content_type;
  }
  return out;
}

core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  // Checked before anything is sent, so an HTTP downloader that cannot run sources fails without
  // touching the network.
  auto runner = httpdl::SourceRunner(opts_.http, job, "WebDAV");
  if (!runner) return core::Fail(runner.error());
  const core::Task& task = job.task;
  auto prep = Prepare(opts_, ctx, job.env, task.url, task.options.credential_id,
                      task.options.proxy, task.options.user_agent, job.report);
  if (!prep) return core::Fail(prep.error());
  job.report->Phase("connecting");
  auto stat = prep->client->Stat(ctx, prep->target.http, "probe");
  if (!stat) return core::Fail(stat.error());
  auto& [resource, final_url] = *stat;
  const AuthInfo& auth = prep->client->auth();
  if (resource && resource->is_dir) return core::Fail(CollectionError(auth));

  httpdl::SourceSpec source{.url = auth.DataURL(final_url)};
  if (std::string token = auth.Token(); !token.empty()) {
    // The scheme after redirects counts here: once the file was found over https, the hook refuses
    // to add the token to a plain http request.
    source.prepare = Authorizer(job.env, auth.host, final_url.scheme == "https", token);
  }
  return (*runner)->RunSources(ctx, job, {source});
}

}  // namespace dovrik::webdav
