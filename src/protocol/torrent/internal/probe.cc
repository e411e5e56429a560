// The probe of a torrent source: the bytes of a .torrent file, a magnet link (its metadata from
// the swarm through a torrent that probes of one hash share) or a .torrent URL.
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/chars.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/fetch.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/redacting_handler.h"
#include "protocol/torrent/internal/service_impl.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

core::Result<core::ProbeResult> Service::Impl::ProbeGuarded(const core::Context& ctx,
                                                            const core::Env& env,
                                                            const core::ProbeRequest& req) {
  try {
    return Probe(ctx, env, req);
  } catch (const std::exception& e) {
    return core::Fail(core::Error(ServiceClosed("probe")));
  }
}

namespace {

// The probe's answer for a torrent's info; its category is that of its largest file, a later
// file winning a tie.
core::ProbeResult ProbeResultOf(core::TorrentInfo info, std::string name,
                                const std::vector<core::Category>& categories,
                                const core::ProbeRequest& req) {
  core::ProbeResult out;
  out.url = req.url;
  out.kind = core::Kind::kTorrent;
  out.name = std::move(name);
  out.size = info.total_size;
  out.content_type = "application/x-bittorrent";
  out.resumable = true;
  out.meta["infoHash"] = info.info_hash;
  const core::TaskFile* largest = nullptr;
  for (const core::TaskFile& f : info.files) {
    if (!largest || f.size >= largest->size) largest = &f;
  }
  if (largest && !largest->path.empty())
    out.category = core::CategoryFor(largest->path, "", categories);
  out.torrent = std::move(info);
  return out;
}

}  // namespace

core::Result<core::ProbeResult> Service::Impl::Probe(const core::Context& ctx, const core::Env& env,
                                                     const core::ProbeRequest& req) {
  auto s = Settings();
  auto redacted = [](core::Error e) { return core::Fail(RedactErr(std::move(e))); };
  auto summary = [&](const MetaInfo& meta) -> core::Result<core::ProbeResult> {
    auto lay = BuildLayout(&meta.info, s->security.max_filename_length, meta.info_hash);
    if (!lay) return redacted(core::Error(ClassifyLayoutErr(lay.error(), "probe")));
    return ProbeResultOf(
        TorrentInfoFor(meta.info, *lay, TrackersOf(meta), meta.comment, meta.info_hash), lay->name,
        s->organize.categories, req);
  };
  if (!req.torrent_file.empty()) {
    auto meta = DecodeTorrent(std::string_view(
        reinterpret_cast<const char*>(req.torrent_file.data()), req.torrent_file.size()));
    if (!meta) return redacted(meta.error());
    return summary(*meta);
  }
  if (IsMagnet(req.url)) {
    // Only here is the setting asked: a probe of bytes or of a .torrent URL starts no client.
    if (!s->torrent.enabled) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kUnsupported, "probe", false, {},
                                           "BitTorrent is disabled in the settings")));
    }
    auto wanted = TorrentFromMagnet(req.url);
    if (!wanted) return redacted(wanted.error());
    std::string hex = core::HexLower(wanted->info_hash);
    auto timeout =
        opts.probe_timeout.count() > 0 ? opts.probe_timeout : std::chrono::milliseconds(90'000);
    auto deadline = Clock::now() + timeout;
    if (auto d = ctx.Deadline())
      deadline = std::min(deadline, Clock::now() + (*d - core::Context::Clock::now()));
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::optional<std::string> bytes = cache.Get(hex);
      if (!bytes) {
        auto got = registry.AcquireProbe(*wanted);
        if (!got) return redacted(got.error());
        lt::torrent_handle h = *got;
        while (Clock::now() < deadline && !ctx.IsDone()) {
          if (!h.is_valid()) break;
          lt::torrent_status st = h.status();
          if (st.has_metadata) {
            auto ti = h.torrent_file();
            if (ti) {
              auto sec = ti->info_section();
              bytes = std::string(sec.data(), static_cast<size_t>(sec.size()));
              cache.Put(hex, *bytes);
            }
            break;
          }
          ctx.WaitFor(std::chrono::milliseconds(100));
        }
        registry.ReleaseProbe(hex, h);
      }
      if (bytes) {
        MetaInfo meta;
        meta.info_bytes = *bytes;
        meta.info_hash = wanted->info_hash;
        auto info = DecodeInfoBytes(*bytes);
        if (!info) return redacted(core::Error(ClassifyLayoutErr(info.error(), "probe")));
        meta.info = *info;
        meta.announce_list = {wanted->trackers};
        return summary(meta);
      }
      if (ctx.IsDone() && !ctx.Deadline()) return core::Fail(ctx.Err());
      if (ctx.IsDone() || Clock::now() >= deadline) {
        return core::Fail(core::Error(NewErr(core::ErrorKind::kTimeout, "probe", true,
                                             ctx.IsDone() ? ctx.Err() : core::Error(),
                                             "timed out waiting for torrent metadata from peers")));
      }
      // The torrent was closed under the probe (a task of the same hash took its place, or the
      // client went): the next attempt finds what replaced it.
    }
    return core::Fail(core::Error(NewErr(core::ErrorKind::kTorrent, "probe", true, {},
                                         "torrent was restarted while probing, retry")));
  }
  if (IsHTTPURL(req.url)) {
    FetchParams fp{.url = req.url,
                   .headers = {req.headers.begin(), req.headers.end()},
                   .cookie = req.cookies,
                   .referer = req.referer,
                   .proxy = req.proxy,
                   .credential_id = req.credential_id,
                   .op = "probe"};
    auto bytes = FetchTorrentURL(ctx, env, fp);
    if (!bytes) return redacted(bytes.error());
    auto meta = DecodeTorrent(*bytes);
    if (!meta) return redacted(meta.error());
    return summary(*meta);
  }
  return core::Fail(core::Error(
      NewErr(core::ErrorKind::kUnsupported, "probe", false, {}, "not a torrent source")));
}
}  // namespace dovrik::torrent
