#include "media/internal/recipes.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>

#include "core/text.h"
#include "media/fetch/client.h"
#include "platform/public_suffix.h"

namespace dovrik::media {
namespace {

constexpr std::array<std::string_view, 17> kTrackingKeys = {
    "utm_source", "utm_medium",  "utm_campaign", "utm_term",       "utm_content",    "utm_name",
    "fbclid",     "gclid",       "igsh",         "igshid",         "share_id",       "js_challenge",
    "solution",   "jsc_token",   "__cf_chl_tk",  "__cf_chl_rt_tk", "__cf_chl_f_tk",
};

bool IsTrackingKey(std::string_view lower) {
  for (auto key : kTrackingKeys) {
    if (key == lower) return true;
  }
  return false;
}

const RE2& VideoPathPattern() {
  static const RE2 re(
      R"(^/(?:channels/[^/]+/|groups/[^/]+/videos/|album/\d+/video/|showcase/\d+/video/)?(\d{5,})(?:/([0-9a-f]{8,}))?/?$)");
  return re;
}

const RE2& LanguageVideoPathPattern() {
  static const RE2 re(R"(^/[a-z]{2}(?:-[A-Za-z]{2,4})?(/video/.+)$)");
  return re;
}

// The host without its port, in lower case, without a leading "www." label.
std::string CompareHost(const core::URL& u) {
  std::string host = core::AsciiLower(u.Hostname());
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

bool InDomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.');
}

bool VideoIDValue(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first value of key in the raw query, decoded; nullopt when the key is absent.
std::optional<std::string> FirstQueryValue(const core::URL& u, std::string_view key) {
  const core::QueryValues query = u.Query();
  if (!query.Has(key)) return std::nullopt;
  return query.Get(key);
}

std::optional<Repaired> SiteRepair(const core::URL& u, std::string_view page) {
  const std::string host = CompareHost(u);
  if (host == kVimeoHost) {
    std::string id, hash;
    // A decoded path can hold characters an escaped one would not; the pattern only admits digits,
    // hex and fixed words, so the decoded form is as good as the written one.
    if (RE2::FullMatch(u.path, VideoPathPattern(), &id, &hash)) {
      std::string url = fmt::format("https://{}/video/{}", kVimeoPlayerHost, id);
      if (!hash.empty()) url += "?h=" + hash;
      return Repaired{.name = "vimeo-player", .url = std::move(url), .referer = std::string(page)};
    }
    return std::nullopt;
  }
  if (InDomain(host, kBilibiliDomain)) {
    std::string rest;
    if (RE2::FullMatch(u.path, LanguageVideoPathPattern(), &rest)) {
      core::URL fixed = u;
      fixed.path = rest;
      fixed.raw_path.clear();
      return Repaired{.name = "bilibili-plain", .url = fixed.String()};
    }
    return std::nullopt;
  }
  if (host == kDailymotionPlayerHost) {
    if (!u.path.starts_with("/player")) return std::nullopt;
    auto video = FirstQueryValue(u, "video");
    if (video && VideoIDValue(*video)) {
      return Repaired{.name = "dailymotion-page",
                      .url = fmt::format("https://{}/video/{}", kDailymotionHost, *video)};
    }
  }
  return std::nullopt;
}

std::string Digest(std::string_view text) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

std::vector<Repaired> Repairs(std::string_view address) {
  std::vector<Repaired> out;
  auto u = core::ParseURL(address);
  if (!u || u->Hostname().empty()) return out;
  if (auto site = SiteRepair(*u, address)) out.push_back(std::move(*site));
  std::string clean = StripTracking(*u);
  if (!clean.empty() && clean != address) {
    out.push_back(Repaired{.name = "clean-url", .url = std::move(clean)});
  }
  return out;
}

std::string StripTracking(const core::URL& address) {
  if (address.raw_query.empty()) return "";
  std::string kept;
  bool dropped = false;
  bool first = true;
  std::string_view rest = address.raw_query;
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    std::string_view key = part.substr(0, part.find('='));
    auto decoded = core::QueryUnescape(key);
    if (decoded && IsTrackingKey(core::AsciiLower(*decoded))) {
      dropped = true;
    } else {
      if (!first) kept += '&';
      kept.append(part);
      first = false;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!dropped) return "";
  core::URL out = address;
  out.raw_query = kept;
  out.force_query = false;
  return out.String();
}

bool LoginWalled(std::string_view address) {
  auto u = core::ParseURL(address);
  if (!u) return false;
  const std::string host = CompareHost(*u);
  if (host == kInstagramHost) return u->path.starts_with("/stories/");
  if (host == kFacebookHost || host == kFacebookMobileHost) return u->path.starts_with("/groups/");
  return false;
}

std::string SiteOf(std::string_view address) {
  auto u = core::ParseURL(address);
  if (!u) return "";
  std::string host = core::AsciiLower(u->Hostname());
  if (host.ends_with('.')) host.pop_back();
  std::string reg = platform::RegistrableDomain(host);
  return reg.empty() ? host : reg;
}

Recipe RecipeBook::Get(const std::string& site) const {
  std::lock_guard lock(mu_);
  auto it = sites_.find(site);
  return it == sites_.end() ? Recipe{} : it->second;
}

void RecipeBook::Put(const std::string& site, bool cookies, std::string repair) {
  if (site.empty()) return;
  std::lock_guard lock(mu_);
  if (sites_.size() >= kMaxSites) {
    auto it = sites_.find(site);
    if (it == sites_.end() || it->second.Empty()) sites_.clear();
  }
  sites_[site] = Recipe{.cookies = cookies, .repair = std::move(repair)};
}

bool RecipeBook::StreamsFirst(std::string_view address, bool cookies, std::string_view tools,
                              core::Time now) const {
  const std::string key = Digest(address);
  std::lock_guard lock(mu_);
  auto it = streams_.find(key);
  return it != streams_.end() && now < it->second.until && it->second.cookies == cookies &&
         it->second.tools == tools;
}

void RecipeBook::PutStream(std::string_view address, bool remember, bool cookies,
                           std::string tools, core::Time now) {
  const std::string key = Digest(address);
  std::lock_guard lock(mu_);
  if (!remember) {
    streams_.erase(key);
    return;
  }
  if (streams_.size() >= kMaxStreamNotes) streams_.clear();
  streams_[key] = StreamNote{.until = now + kNoteLife, .cookies = cookies, .tools = std::move(tools)};
}

void RecipeBook::PutPageStreams(const std::vector<std::string>& keys,
                                const std::vector<core::MediaStream>& streams, double duration,
                                core::Time now) {
  std::vector<core::MediaStream> kept;
  size_t total = 0;
  for (const auto& s : streams) {
    total += s.url.size() + s.referer.size() + s.mime.size();
    if (total > kMaxPageStreamBytes) break;
    kept.push_back(core::MediaStream{.url = s.url, .type = s.type, .mime = s.mime,
                                     .referer = s.referer});
  }
  if (kept.empty()) return;
  std::vector<std::string> digests;
  for (const auto& k : keys) {
    if (!k.empty()) digests.push_back(Digest(k));
  }
  std::lock_guard lock(mu_);
  for (auto& d : digests) {
    if (pages_.size() >= kMaxPages) pages_.clear();
    pages_[d] = PageEntry{.until = now + kNoteLife, .streams = kept, .duration = duration};
  }
}

RecipeBook::PageStreams RecipeBook::PageStreamsOf(std::string_view address, core::Time now) const {
  const std::string key = Digest(address);
  std::lock_guard lock(mu_);
  auto it = pages_.find(key);
  if (it == pages_.end() || !(now < it->second.until)) return {};
  return PageStreams{.streams = it->second.streams, .duration = it->second.duration};
}

}  // namespace dovrik::media
