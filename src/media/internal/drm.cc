/*
 * Finds which listed formats belong to protected HLS playlists and turns them into a list of
 * formats to leave out. Unprotected inspects the page and calls FlagProtected, which groups
 * formats by manifest, loads one playlist per group in parallel and marks the whole group by the
 * verdict. A playlist that cannot be read leaves its formats as they were listed.
 */
#include "media/internal/drm.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "media/fetch/client.h"
#include "media/hls/plans.h"
#include "media/internal/info.h"
#include "media/internal/recipes.h"
#include "media/ytdlp/formats.h"

namespace dovrik::media {
namespace {

// Bounds the threads and playlist loads of one check; formats of later groups stay as listed.
constexpr size_t kMaxDRMGroups = 3;

// Better for a group: video beats none, then the taller, then a strictly higher bitrate.
bool BetterFormat(const core::MediaFormat& a, const core::MediaFormat& b) {
  // Equal formats give false, so the one listed first stays the best.
  if (a.has_video != b.has_video) return a.has_video;
  if (a.height != b.height) return a.height > b.height;
  return a.bitrate > b.bitrate;
}

// Logs get the host alone, which keeps the path and query of a playlist address out of them.
std::string DRMHostOf(std::string_view address) {
  auto u = core::ParseURL(address);
  return u ? u->Hostname() : std::string();
}

// For a master playlist only the session keys count; its variants are not opened.
bool PlaylistProtected(const hls::Playlist& p) {
  auto prot = [](const std::vector<hls::Key>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](const hls::Key& k) { return k.Protected(); });
  };
  if (p.media) return prot(p.media->keys);
  if (p.master) return prot(p.master->session_keys);
  return false;
}

}  // namespace

// One playlist stands for each manifest. If a 720p and a 1080p format share one, the group holds
// both ids and the playlist of the 1080p format.
std::vector<HLSGroup> HLSGroups(const core::MediaInfo& media,
                                const std::vector<ytdlp::HLSFormat>& hls) {
  std::map<std::string, const core::MediaFormat*> by_id;
  for (const auto& f : media.formats) by_id[f.id] = &f;
  std::vector<HLSGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& h : hls) {
    auto it = by_id.find(h.id);
    if (it == by_id.end() || it->second->drm) continue;
    const core::MediaFormat& f = *it->second;
    const std::string key = h.manifest.empty() ? h.playlist : h.manifest;
    // The index records the position the new group is about to take, so the push must follow
    // directly.
    auto [pos, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      groups.push_back(HLSGroup{.playlist = h.playlist, .best = f});
    } else if (BetterFormat(f, groups[pos->second].best)) {
      groups[pos->second].best = f;
      groups[pos->second].playlist = h.playlist;
    }
    groups[pos->second].ids.insert(h.id);
  }
  return groups;
}

std::string RefererFor(std::string_view page, std::string_view playlist) {
  auto p = core::ParseURL(page);
  if (!p || p->host.empty()) return {};
  auto l = core::ParseURL(playlist);
  const bool downgraded = p->scheme == "https" && (!l || l->scheme != "https");
  if (downgraded || !l || SiteOf(page) != SiteOf(playlist)) {
    return p->scheme + "://" + p->host + "/";
  }
  core::URL out = *p;
  out.user.reset();
  out.fragment.clear();
  out.raw_fragment.clear();
  return out.String();
}

// "v1+a/m" is split into v1, a and m, and the tallest match counts; no match gives 0. The loop
// runs one step past the end to close the last piece.
int64_t HeightOf(const std::vector<core::MediaFormat>& formats, std::string_view selector) {
  std::set<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= selector.size(); ++i) {
    if (i == selector.size() || selector[i] == '+' || selector[i] == '/') {
      if (i > start) pieces.insert(selector.substr(start, i - start));
      start = i + 1;
    }
  }
  int64_t height = 0;
  for (const auto& f : formats) {
    if (pieces.contains(f.id)) height = std::max(height, f.height);
  }
  return height;
}

void DRMCheck::FlagProtected(const core::Context& ctx, std::string_view page,
                             std::string_view user_agent, core::MediaInfo& media,
                             const DRMParams& params,
                             const std::vector<ytdlp::HLSFormat>& hls) const {
  std::vector<HLSGroup> groups = HLSGroups(media, hls);
  if (groups.empty()) return;
  if (groups.size() > kMaxDRMGroups) groups.resize(kMaxDRMGroups);
  std::string ua(user_agent);
  if (ua.empty()) ua = params.user_agent;
  if (ua.empty()) ua = "Dovrik/" + version;

  // The limit covers all groups together, not each playlist.
  auto [limited, release] = core::WithTimeout(ctx, limit);
  // Elements of char can be written by different threads at once; the packed bits of vector<bool>
  // could not.
  std::vector<char> verdict(groups.size(), 0);  // one slot per thread
  {
    // Leaving this block joins the threads, so the verdicts are complete before they are read and
    // the captured references stay valid.
    std::vector<std::jthread> workers;
    workers.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      workers.emplace_back([&, i, lctx = limited] {
        fetch::Config cfg;
        cfg.factory = http;
        cfg.proxy = params.proxy;
        cfg.user_agent = ua;
        cfg.referer = RefererFor(page, groups[i].playlist);
        cfg.headers = WithoutCookie(&params.headers);
        cfg.max_retries = 0;
        cfg.stall_timeout = std::chrono::seconds(5);
        cfg.logger = logger;
        auto client = fetch::Client::New(std::move(cfg));
        // An early return leaves the verdict at 0, which flags nothing.
        if (!client) return;
        auto pl = hls::Load(lctx, **client, groups[i].playlist);
        if (!pl) {
          auto te = core::AsTaskError(pl.error());
          logger.Debug("media playlist not read: its formats stay as listed",
                       {{"host", DRMHostOf(groups[i].playlist)},
                        {"error", te ? te->message : pl.error().Message()}});
          return;
        }
        verdict[i] = PlaylistProtected(*pl) ? 1 : 0;
      });
    }
  }
  release();

  std::set<std::string> flagged;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (verdict[i]) flagged.insert(groups[i].ids.begin(), groups[i].ids.end());
  }
  for (auto& f : media.formats) {
    if (flagged.contains(f.id)) f.drm = true;
  }
  // all_of is true for an empty list, hence the separate test.
  media.drm =
      !media.formats.empty() && std::all_of(media.formats.begin(), media.formats.end(),
                                            [](const core::MediaFormat& f) { return f.drm; });
}

Unprotection DRMCheck::Unprotected(const core::Context& ctx, const ytdlp::Runner& runner,
                                   const std::string& folder, const ytdlp::Request& req,
                                   const DRMParams& params,
                                   const core::MediaOptions& options) const {
  Unprotection none{.options = options};
  auto page = runner.Inspect(ctx, false, folder, req);
  if (!page || page->info.playlist) return none;
  core::MediaInfo& media = page->info;
  FlagProtected(ctx, req.url, req.user_agent, media, params, page->hls);
  std::vector<std::string> ids;
  for (const auto& f : media.formats) {
    if (f.drm) ids.push_back(f.id);
  }
  // With no format protected there is nothing to leave out; with all of them protected nothing
  // would remain.
  if (ids.empty() || ids.size() == media.formats.size()) return none;
  // The filter is built only to learn whether these ids can be expressed in one; the ids
  // themselves are returned.
  if (auto filter = ytdlp::ExcludeFilter(ids); !filter) {
    auto te = core::AsTaskError(filter.error());
    logger.Debug("the protected formats cannot be left out",
                 {{"count", static_cast<int64_t>(ids.size())},
                  {"error", te ? te->message : filter.error().Message()}});
    return none;
  }
  Unprotection out{.excluded = std::move(ids), .found = true, .options = options};
  // The chosen format may be among the excluded ones, so its height replaces it: a 1080p choice
  // becomes a maximum height of 1080. An unknown height keeps the caller's maximum.
  if (!options.format_id.empty()) {
    if (int64_t h = HeightOf(media.formats, options.format_id); h > 0) out.options.max_height = h;
    out.options.format_id.clear();
  }
  return out;
}

}  // namespace dovrik::media
