// What a media task or information request turns into before it touches the network: the
// effective media options (task options over the media settings), the network parameters (plain
// headers and secrets kept apart), the engine choice, and from the parameters either a yt-dlp
// request or a media fetch client. Every function reads the settings through the getter of the
// environment when it is called, so a settings change reaches the next call.
//
// Stateless apart from what MediaDeps points to; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/task.h"
#include "media/fetch/client.h"
#include "media/ytdlp/options.h"

namespace dovrik::media {

// What the media service lends these functions: its Env (HTTP factory, credential store, settings
// getter, daemon version), its absolute data directory and its logger.
struct MediaDeps {
  core::Env env;
  std::string data_dir;
  core::Logger log;

  std::shared_ptr<const core::Settings> Settings() const;
};

// The network parameters of one media request.
struct NetParams {
  std::string url;
  std::string referer;
  std::string user_agent;
  core::StringMap headers;  // plain
  core::StringMap secret;   // cookie, authorization and every header whose name is sensitive
  std::string cookies;      // the task's cookie header value
  std::string proxy;        // empty (the settings decide), "none", "system" or a proxy URL
  std::string username;     // login of a basic credential
  std::string password;
};

// The task's media options with the settings' defaults filled in; a task's own empty subtitle
// list stays empty.
core::MediaOptions Effective(const core::Boxed<core::MediaOptions>& task,
                             const core::MediaSettings& settings);

// "hls" for a .m3u8 or .m3u path, "dash" for .mpd, else empty.
std::string ManifestKind(std::string_view url);

struct EngineChoice {
  std::string engine;  // native or ytdlp
  std::string kind;    // hls, dash, file or empty
};
// The engine for the address and the task's engine text. With "native" and an address that is no
// manifest, client (when given) sniffs its first bytes. Errors: validation error on media.engine
// for an unknown engine; unsupported when the native engine cannot read the address; a sniffing
// error unchanged.
[[nodiscard]] core::Result<EngineChoice> SelectEngine(const core::Context& ctx,
                                                      std::string_view url,
                                                      std::string_view engine,
                                                      const fetch::Client* client);

// (plain, secret): Cookie, Authorization and sensitive names go to the secret map.
std::pair<core::StringMap, core::StringMap> SplitHeaders(const core::StringMap* headers);

// The network parameters of a task. The record is filled even when the credential cannot be read;
// that error is returned beside it.
[[nodiscard]] core::Result<void> TaskParams(const core::Context& ctx, const MediaDeps& deps,
                                            const core::Task& task, NetParams& out);

// Applies the stored credential id to params: a basic one as the login, a bearer or API key one as
// the secret "Authorization: Bearer" header. Nothing for an empty id or without a store. An
// unreadable credential is auth_required "the task credential cannot be read" (op connect).
[[nodiscard]] core::Result<void> ApplyCredential(const core::Context& ctx, const MediaDeps& deps,
                                                 NetParams& params, std::string_view id);

// Whether the request carries cookies (its cookie text or a Cookie header).
bool NativeCookies(const NetParams& params);

// A fetch client for params, without any cookie when with_cookies is false.
[[nodiscard]] core::Result<std::shared_ptr<fetch::Client>> NativeClient(
    const MediaDeps& deps, std::shared_ptr<core::Limiter> limiter, bool with_cookies,
    const NetParams& params);

// A fetch client for the fields of params (origin = params.url): Cookie headers are folded into
// the cookie text, and a login becomes "Authorization: Basic" unless an Authorization is given.
[[nodiscard]] core::Result<std::shared_ptr<fetch::Client>> FetchClient(
    const MediaDeps& deps, std::shared_ptr<core::Limiter> limiter, const NetParams& params);

// The yt-dlp request for params; logs a warning when the site login is withheld over plain HTTP.
ytdlp::Request YtdlpRequest(const core::Context& ctx, const MediaDeps& deps,
                            const NetParams& params);

// The proxy yt-dlp gets: "none", empty for the system's (no proxy argument), or a URL; a manual
// proxy of the settings carries its stored credential as user information.
std::string ProxyFor(const core::Context& ctx, const MediaDeps& deps, std::string_view proxy);

// "browser" or "browser:profile" from media.cookiesFromBrowser; empty when unset or invalid.
std::string CookiesFromBrowser(const core::MediaSettings& settings);

}  // namespace dovrik::media
