// Checks of the sections media, torrent, browser, api, assistant, updates and plugins.
#include <arpa/inet.h>

#include "config/internal/validate_sections.h"
#include "core/cookie_source.h"
#include "core/host.h"
#include "core/media_template.h"

namespace dovrik::config::internal {

void ValidateMedia(Validator& v, const core::MediaSettings& m) {
  if (!m.yt_dlp_path.empty()) v.AbsPath("media.ytDlpPath", m.yt_dlp_path);
  if (!m.ffmpeg_path.empty()) v.AbsPath("media.ffmpegPath", m.ffmpeg_path);
  v.Enum("media.defaultEngine", m.default_engine, {"auto", "ytdlp", "native"});
  v.IntRange("media.preferredMaxHeight", m.preferred_max_height, 0, 8640);
  v.IntRange("media.concurrentFragments", m.concurrent_fragments, 1, 32);
  v.Enum("media.cookiesPolicy", m.cookies_policy, {"fallback", "always", "never"});
  // The explicit length of 3 is needed because the set begins with a NUL: built from the bare
  // literal, the view would be empty and match nothing. The path tests run only when none of these
  // characters is found, so a template gives at most one problem.
  if (m.filename_template.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    v.Add("media.filenameTemplate", "must not contain control characters");
  } else if (core::MediaTemplateIsAbsolute(m.filename_template) ||
             core::MediaTemplateClimbs(m.filename_template)) {
    v.Add("media.filenameTemplate",
          "must stay in the task's folder: no absolute path and no '..' component");
  }
  // A validation error from the parser keeps its own field and message; any other error is
  // reported under the member's path with its full text.
  if (auto src = core::ParseCookiesFromBrowser(m.cookies_from_browser); !src) {
    if (auto ve = core::As<core::ValidationError>(src.error())) {
      v.Add(ve->field, ve->message);
    } else {
      v.Add("media.cookiesFromBrowser", src.error().Message());
    }
  }
}

void ValidateTorrent(Validator& v, const core::TorrentSettings& t) {
  // Port 0 passes here, unlike the two API ports, which start at 1.
  v.IntRange("torrent.listenPort", t.listen_port, 0, 65535);
  v.Enum("torrent.encryption", t.encryption, {"prefer", "require", "disable"});
  v.IntRange("torrent.maxPeers", t.max_peers, 0, 10000);
  v.IntRange("torrent.maxActiveSeeds", t.max_active_seeds, 0, 10000);
  if (t.seed_ratio < 0) v.Add("torrent.seedRatio", "must not be negative");
  v.IntRange("torrent.seedTimeMinutes", t.seed_time_minutes, 0, 1073741824);
  v.NonNeg("torrent.uploadLimit", t.upload_limit);
}

void ValidateBrowser(Validator& v, const core::BrowserSettings& b) {
  v.NonNeg("browser.minSize", b.min_size);
  v.ExtList("browser.fileTypes", b.file_types);
  v.HostPatterns("browser.excludedSites", b.excluded_sites);
  v.Enum("browser.sendCookies", b.send_cookies, {"always", "ask", "never"});
}

void ValidateAPI(Validator& v, const core::APISettings& a) {
  v.IntRange("api.port", a.port, 1, 65535);
  v.IntRange("api.remote.port", a.remote.port, 1, 65535);
  // The ports are compared whatever the bind address is, so 8080 for both is a problem even when
  // the addresses differ. It is reported on the remote port.
  if (a.remote.port == a.port) v.Add("api.remote.port", "must differ from api.port");
  // A host name such as localhost is refused, and so is an empty text, since neither is an IP
  // address.
  if (!core::IsIPLiteral(a.remote.bind_address))
    v.Add("api.remote.bindAddress", "must be an IP address (0.0.0.0 for all interfaces)");
  v.IntRange("api.remote.sessionTtlHours", a.remote.session_ttl_hours, 1, 8760);
}

void ValidateAssistant(Validator& v, const core::AssistantSettings& a) {
  v.Enum("assistant.provider", a.provider, {"none", "openai", "anthropic", "ollama"});
  // An empty endpoint passes with every provider; a filled-in one is checked even when the
  // provider is none.
  if (!a.endpoint.empty()) v.URL("assistant.endpoint", a.endpoint, {"http", "https"});
}

void ValidateUpdates(Validator& v, const core::UpdateSettings& u) {
  v.Enum("updates.channel", u.channel, {"stable", "beta"});
  // A filled-in address must be https even with automatic checks off. An empty one is a problem
  // only when they are on.
  if (!u.feed_url.empty()) {
    v.URL("updates.feedUrl", u.feed_url, {"https"});
  } else if (u.auto_check) {
    v.Add("updates.feedUrl", "is required when updates.autoCheck is enabled");
  }
}

void ValidatePlugins(Validator& v, const core::PluginSettings& p) {
  // An empty folder passes unchecked; a relative one such as "plugins" does not.
  if (!p.dir.empty()) v.AbsPath("plugins.dir", p.dir);
}

}  // namespace dovrik::config::internal
