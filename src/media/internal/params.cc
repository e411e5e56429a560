/*
 * Turns a task and the current settings into what the engines need. Effective fills in the media
 * options and SelectEngine picks native or yt-dlp from the engine name and the address. TaskParams
 * gathers headers, cookies and login into one NetParams, which then feeds either FetchClient for
 * native reads or YtdlpRequest for yt-dlp. Secret headers are kept apart from plain ones all the
 * way, and cookies can sit in several places of a NetParams, so code that removes or looks for
 * them has to visit each.
 */
#include "media/internal/params.h"

#include "core/cookie_source.h"
#include "core/text.h"
#include "core/url.h"
#include "media/internal/streams.h"
#include "security/redact.h"

namespace dovrik::media {
namespace {

// Header names are case-insensitive, so "cookie" and "COOKIE" have to be caught as well.
bool IsCookieName(std::string_view name) { return core::EqualFoldAscii(name, "Cookie"); }

core::StringMap WithoutCookies(const core::StringMap& m) {
  core::StringMap out;
  for (const auto& [k, v] : m) {
    if (!IsCookieName(k)) out.emplace(k, v);
  }
  return out;
}

}  // namespace

// Never returns null: when there is no settings function, or it gives null, one shared set of
// defaults is used, built on the first such call. Callers can therefore dereference the result
// without a check.
std::shared_ptr<const core::Settings> MediaDeps::Settings() const {
  if (env.settings) {
    if (auto s = env.settings()) return s;
  }
  static const auto defaults = std::make_shared<const core::Settings>(core::DefaultSettings(""));
  return defaults;
}

core::MediaOptions Effective(const core::Boxed<core::MediaOptions>& task,
                             const core::MediaSettings& s) {
  core::MediaOptions o;
  // Options given with the task are taken whole: an empty subtitle list or a false flag there is a
  // choice, not a gap. Only a task without options takes these five from the settings.
  if (task) {
    o = *task;
  } else {
    o.subtitles.assign(s.subtitle_languages.begin(), s.subtitle_languages.end());
    o.embed_subtitles = s.embed_subtitles;
    o.embed_metadata = s.embed_metadata;
    o.embed_thumbnail = s.embed_thumbnail;
    o.embed_chapters = s.embed_chapters;
  }
  // "auto" on the task means the same as no engine, so the default of the settings decides: "AUTO"
  // with a default of "Native" becomes "native".
  if (o.engine.empty() || core::EqualFoldAscii(o.engine, "auto")) {
    o.engine = core::AsciiLower(s.default_engine);
    if (o.engine.empty()) o.engine = "auto";
  }
  // 0 means not set and takes the preferred height; a negative value opts out of it and ends as 0.
  // With a preference of 1080, a task's 0 gives 1080 and its -1 gives 0. In the opposite order -1
  // would become 1080 too.
  if (o.max_height == 0) o.max_height = s.preferred_max_height;
  if (o.max_height < 0) o.max_height = 0;
  if (o.container.empty()) o.container = s.preferred_container;
  if (o.container.empty()) o.container = "mp4";
  // Codec, audio quality and file name template have no built-in fallback and may stay empty after
  // this.
  if (o.video_codec.empty()) o.video_codec = s.preferred_video_codec;
  if (o.audio_format.empty()) o.audio_format = s.audio_format;
  if (o.audio_format.empty()) o.audio_format = "mp3";
  if (o.audio_quality.empty()) o.audio_quality = s.audio_quality;
  if (o.filename_template.empty()) o.filename_template = s.filename_template;
  return o;
}

// Judges by the extension of the path alone, without a request. The query is not looked at, so
// "index.m3u8?t=1" is "hls" but "play?f=index.m3u8" is nothing.
std::string ManifestKind(std::string_view url) {
  auto u = core::ParseURL(core::TrimSpace(url));
  if (!u) return "";
  const std::string& path = u->path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/live" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = core::AsciiLower(std::string_view(path).substr(dot));
  if (ext == ".m3u8" || ext == ".m3u") return "hls";
  if (ext == ".mpd") return "dash";
  return "";
}

core::Result<EngineChoice> SelectEngine(const core::Context& ctx, std::string_view url,
                                        std::string_view engine, const fetch::Client* client) {
  const std::string e = core::AsciiLower(engine);
  if (e.empty() || e == "auto") {
    std::string kind = ManifestKind(url);
    if (!kind.empty()) return EngineChoice{.engine = "native", .kind = std::move(kind)};
    // In automatic mode an address without a manifest extension goes to yt-dlp without being
    // sniffed, even when a client was passed.
    return EngineChoice{.engine = "ytdlp"};
  }
  if (e == "ytdlp" || e == "yt-dlp") return EngineChoice{.engine = "ytdlp"};
  if (e == "native") {
    std::string kind = ManifestKind(url);
    if (!kind.empty()) return EngineChoice{.engine = "native", .kind = std::move(kind)};
    // The path could not tell, so the address itself is asked. Without a client this step is
    // skipped and the request ends as unsupported; a failed read is returned as its own error
    // instead.
    if (client != nullptr) {
      auto sniffed = SniffKind(ctx, *client, url);
      if (!sniffed) return core::Fail(sniffed.error());
      if (!sniffed->empty()) return EngineChoice{.engine = "native", .kind = *sniffed};
    }
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "probe",
                                     "the native engine only supports HLS (.m3u8) and DASH (.mpd) "
                                     "manifests and media files"));
  }
  return core::Fail(core::InvalidError("media.engine", "unknown engine {} (auto, ytdlp, native)",
                                       core::Quote(engine)));
}

// The first map holds the plain headers, the second the secret ones. Cookie and Authorization
// count as secret by name in any case, and other names are left to IsSensitiveKey. A null map
// gives two empty ones.
std::pair<core::StringMap, core::StringMap> SplitHeaders(const core::StringMap* headers) {
  std::pair<core::StringMap, core::StringMap> out;
  if (headers == nullptr) return out;
  for (const auto& [k, v] : *headers) {
    const bool secret = core::EqualFoldAscii(k, "Cookie") ||
                        core::EqualFoldAscii(k, "Authorization") || security::IsSensitiveKey(k);
    (secret ? out.second : out.first).emplace(k, v);
  }
  return out;
}

core::Result<void> TaskParams(const core::Context& ctx, const MediaDeps& deps,
                              const core::Task& task, NetParams& out) {
  // Starts from a blank record so that nothing of an earlier use of out, such as a login, is
  // carried into this task.
  out = NetParams{};
  out.url = task.url;
  out.referer = task.referer;
  out.user_agent = task.options.user_agent;
  out.proxy = task.options.proxy;
  std::tie(out.headers, out.secret) = SplitHeaders(&task.options.headers.value());
  if (task.secrets) {
    // Stored secrets are applied after the split headers and replace those under the same key.
    for (const auto& [k, v] : task.secrets->headers) out.secret[k] = v;
    out.cookies = task.secrets->cookies;
  }
  if (out.user_agent.empty()) out.user_agent = deps.Settings()->downloads.user_agent;
  // Comes last, so a bearer credential replaces an Authorization entry collected above. When the
  // credential cannot be read, out is already filled with everything else, so the caller has to go
  // by the returned error.
  return ApplyCredential(ctx, deps, out, task.options.credential_id);
}

// No id or no credential store is a success that changes nothing. A basic login stays as user name
// and password, because yt-dlp takes them in that form and FetchClient builds the header itself;
// bearer tokens and API keys both become a bearer Authorization header. Other types are ignored.
core::Result<void> ApplyCredential(const core::Context& ctx, const MediaDeps& deps,
                                   NetParams& params, std::string_view id) {
  if (id.empty() || !deps.env.credentials) return {};
  auto cred = deps.env.credentials->Get(ctx, id);
  if (!cred) {
    return core::Fail(core::NewError(core::ErrorKind::kAuthRequired, "connect",
                                     "the task credential cannot be read", cred.error()));
  }
  switch (cred->type) {
    case core::CredentialType::kBasic:
      params.username = cred->username;
      params.password = cred->secret;
      break;
    case core::CredentialType::kBearer:
    case core::CredentialType::kAPIKey:
      params.secret["Authorization"] = "Bearer " + cred->secret;
      break;
    default:
      break;
  }
  return {};
}

bool NativeCookies(const NetParams& params) {
  if (!params.cookies.empty()) return true;
  // SplitHeaders puts a Cookie header among the secrets, but the plain headers are searched too,
  // in case the record was filled another way.
  for (const auto* m : {&params.secret, &params.headers}) {
    for (const auto& [k, v] : *m) {
      if (IsCookieName(k)) return true;
    }
  }
  return false;
}

core::Result<std::shared_ptr<fetch::Client>> NativeClient(const MediaDeps& deps,
                                                          std::shared_ptr<core::Limiter> limiter,
                                                          bool with_cookies,
                                                          const NetParams& params) {
  if (with_cookies) return FetchClient(deps, std::move(limiter), params);
  // Works on a copy, since the caller may need the same parameters for a later try with cookies.
  // All three places are cleared, while other secrets such as Authorization stay.
  NetParams p = params;
  p.cookies.clear();
  p.headers = WithoutCookies(params.headers);
  p.secret = WithoutCookies(params.secret);
  return FetchClient(deps, std::move(limiter), p);
}

core::Result<std::shared_ptr<fetch::Client>> FetchClient(const MediaDeps& deps,
                                                         std::shared_ptr<core::Limiter> limiter,
                                                         const NetParams& p) {
  const auto settings = deps.Settings();
  fetch::Config cfg;
  cfg.factory = deps.env.http;
  cfg.proxy = p.proxy;
  cfg.limiter = std::move(limiter);
  cfg.user_agent = p.user_agent.empty() ? "Dovrik/" + deps.env.version : p.user_agent;
  cfg.referer = p.referer;
  cfg.headers = p.headers;
  std::string cookies = p.cookies;
  // The client takes cookies as one string, so Cookie headers are joined to it rather than passed
  // as secrets: "a=1" and a header "b=2" become "a=1; b=2".
  for (const auto& [k, v] : p.secret) {
    if (IsCookieName(k)) {
      if (!cookies.empty()) cookies += "; ";
      cookies += v;
    } else {
      cfg.secret.emplace(k, v);
    }
  }
  // An Authorization entry among the secrets wins; the user name and password are turned into a
  // header only when there is none.
  if (!p.username.empty() && !cfg.secret.contains("Authorization")) {
    cfg.secret["Authorization"] = "Basic " + core::Base64Encode(p.username + ":" + p.password);
  }
  cfg.cookies = std::move(cookies);
  cfg.origin = p.url;
  cfg.require_https = settings->security.require_https_for_credentials;
  const auto& retry = settings->downloads.retry;
  // A negative number of retries in the settings counts as none.
  cfg.max_retries = static_cast<int>(std::max<int64_t>(0, retry.max_retries));
  cfg.base_delay = std::chrono::milliseconds(retry.base_delay_ms);
  cfg.max_delay = std::chrono::milliseconds(retry.max_delay_ms);
  cfg.stall_timeout = std::chrono::seconds(settings->downloads.stall_timeout_sec);
  cfg.logger = deps.log;
  return fetch::Client::New(std::move(cfg));
}

ytdlp::Request YtdlpRequest(const core::Context& ctx, const MediaDeps& deps,
                            const NetParams& p) {
  const auto settings = deps.Settings();
  ytdlp::Request req;
  req.url = p.url;
  req.referer = p.referer;
  req.user_agent = p.user_agent;
  req.headers = p.headers;
  req.secret = p.secret;
  req.cookies = p.cookies;
  req.username = p.username;
  req.password = p.password;
  req.proxy = ProxyFor(ctx, deps, p.proxy);
  req.socket_timeout = static_cast<int>(settings->network.read_timeout_sec);
  req.cache_dir = deps.data_dir + "/cache/yt-dlp";
  req.require_https = settings->security.require_https_for_credentials;
  req.cookies_from_browser = CookiesFromBrowser(settings->media);
  // Asked only once the request is complete, since the answer depends on its address, login and
  // HTTPS rule together. The request is still returned; the warning tells why the site may treat
  // the download as logged out, and its address is redacted first.
  if (ytdlp::LoginDropped(req)) {
    deps.log.Warn(
        "site login not given to yt-dlp for a plain-HTTP URL (security.requireHttpsForCredentials)",
        {core::Attr("url", core::Value(security::RedactURL(p.url)))});
  }
  return req;
}

// The task's own value comes first, then the settings. "none" asks for no proxy, and "" names none
// in particular, which is also the answer for "system". A task set to "System" therefore gives ""
// even when the settings hold a manual proxy.
std::string ProxyFor(const core::Context& ctx, const MediaDeps& deps, std::string_view proxy) {
  const std::string_view v = core::TrimSpace(proxy);
  if (core::EqualFoldAscii(v, "none")) return "none";
  if (core::EqualFoldAscii(v, "system")) return "";
  if (!v.empty()) return std::string(v);
  const auto settings = deps.Settings();
  const auto& ps = settings->network.proxy;
  const std::string mode = core::AsciiLower(ps.mode);
  if (mode == "none") return "none";
  // Every mode but "manual" ends here, an unknown one included.
  if (mode != "manual") return "";
  auto u = core::ParseURL(ps.url);
  if (!u || u->Hostname().empty()) return "";
  if (!ps.credential_id.empty() && deps.env.credentials) {
    // An unreadable proxy credential leaves the proxy without a login rather than without a proxy.
    if (auto cred = deps.env.credentials->Get(ctx, ps.credential_id)) {
      // The stored login replaces any user information already written in the proxy address.
      u->user = core::Userinfo::UserPassword(cred->username, cred->secret);
    }
  }
  return u->String();
}

// Rebuilds the value from its parsed parts, so yt-dlp gets only a browser and, if set, a profile:
// "firefox" with the profile "work" gives "firefox:work". A setting that cannot be parsed counts
// as not set and raises no error.
std::string CookiesFromBrowser(const core::MediaSettings& settings) {
  auto src = core::ParseCookiesFromBrowser(settings.cookies_from_browser);
  if (!src || src->browser.empty()) return "";
  if (!src->profile.empty()) return src->browser + ":" + src->profile;
  return src->browser;
}

}  // namespace dovrik::media
