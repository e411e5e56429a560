// The repaired forms of a page address that the page rung of the information ladder tries besides
// the address itself, the pages that sit behind a login, the site an address belongs to, and the
// recipe book: a small memory of what worked lately, which reorders later attempts (cookies first
// for a site that needed them, the repair that worked first, the browser's streams first for an
// address whose pages failed) and keeps the streams a page showed for the downloader's fallback.
//
// The free functions are pure and safe from any thread. RecipeBook is shared by every information
// request and media download: one mutex guards all of it, every operation holds it throughout and
// none calls out while holding it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/media_info.h"
#include "core/url.h"

namespace dovrik::media {

// Host names of the sites the repairs and login walls name. Compared after the host was lower-cased
// and a leading "www." removed.
inline constexpr std::string_view kVimeoHost = "vimeo.com";
inline constexpr std::string_view kVimeoPlayerHost = "player.vimeo.com";
inline constexpr std::string_view kBilibiliDomain = "bilibili.com";  // and its subdomains
inline constexpr std::string_view kDailymotionPlayerHost = "geo.dailymotion.com";
inline constexpr std::string_view kDailymotionHost = "www.dailymotion.com";
inline constexpr std::string_view kInstagramHost = "instagram.com";
inline constexpr std::string_view kFacebookHost = "facebook.com";
inline constexpr std::string_view kFacebookMobileHost = "m.facebook.com";

// One repaired form of an address.
struct Repaired {
  std::string name;     // recorded in the recipe book
  std::string url;
  std::string referer;  // empty: keep the page's referer
  friend bool operator==(const Repaired&, const Repaired&) = default;
};

// The site repair matching the host (at most one), then "clean-url" when tracking parameters can
// go. Empty for an address that does not parse or has no host.
std::vector<Repaired> Repairs(std::string_view address);

// The address without its tracking parameters (keys compared decoded, in any case; every other
// query part stays byte for byte); empty when it has none.
std::string StripTracking(const core::URL& address);

// Whether the page is known to need a login: Instagram stories, Facebook groups.
bool LoginWalled(std::string_view address);

// The registrable domain of the address's host (port and one trailing dot ignored), or the host
// itself when it is a public suffix; empty when the address does not parse.
std::string SiteOf(std::string_view address);

// What made the last successful page attempt of a site work.
struct Recipe {
  bool cookies = false;
  std::string repair;  // empty: the unchanged address
  bool Empty() const { return !cookies && repair.empty(); }
};

class RecipeBook {
 public:
  static constexpr size_t kMaxSites = 512;
  static constexpr size_t kMaxStreamNotes = 512;
  static constexpr size_t kMaxPages = 64;
  static constexpr size_t kMaxPageStreamBytes = 65536;
  static constexpr core::Duration kNoteLife = std::chrono::minutes(10);

  // The site's recipe; the empty one when unknown.
  Recipe Get(const std::string& site) const;
  // Nothing for an empty site. A new site while the book is full empties the map first.
  void Put(const std::string& site, bool cookies, std::string repair);

  // Whether the address has a live streams-first note made with the same cookie usability and
  // the same yt-dlp build.
  bool StreamsFirst(std::string_view address, bool cookies, std::string_view tools,
                    core::Time now) const;
  // remember false deletes the address's note; true sets it for ten minutes.
  void PutStream(std::string_view address, bool remember, bool cookies, std::string tools,
                 core::Time now);

  // Keeps the streams (URL, type, MIME type, referer) under every non-empty key for ten minutes,
  // as many as fit in 64 KiB of URL, referer and MIME text; nothing when none fits.
  void PutPageStreams(const std::vector<std::string>& keys,
                      const std::vector<core::MediaStream>& streams, double duration,
                      core::Time now);
  struct PageStreams {
    std::vector<core::MediaStream> streams;
    double duration = 0;  // seconds; 0: unknown
  };
  // The live entry of the address, or no streams and 0.
  PageStreams PageStreamsOf(std::string_view address, core::Time now) const;

 private:
  struct StreamNote {
    core::Time until;
    bool cookies = false;
    std::string tools;
  };
  struct PageEntry {
    core::Time until;
    std::vector<core::MediaStream> streams;
    double duration = 0;
  };

  mutable std::mutex mu_;  // guards the three maps
  std::map<std::string, Recipe> sites_;
  std::map<std::string, StreamNote> streams_;  // keyed by the address's SHA-256
  std::map<std::string, PageEntry> pages_;     // keyed by the address's SHA-256
};

}  // namespace dovrik::media
