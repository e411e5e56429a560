#include "protocol/torrent/internal/task_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "netx/own_machine.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/disk_files.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/fetch.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/pacer.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/run_state.h"
#include "protocol/torrent/internal/torrent_file.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

namespace {

// For a remote caller's torrent, the refusal of a tracker, web seed or peer on this machine or its
// link-local network. The library connects to them by itself, so what they name is checked before
// the torrent joins the client.
core::Error RemoteLinksRefusal(const core::Context& ctx, const lt::add_torrent_params& p) {
  if (!ctx.ForRemoteCaller()) return {};
  std::vector<std::string> links = p.trackers;
  links.insert(links.end(), p.url_seeds.begin(), p.url_seeds.end());
  if (p.ti) {
    for (const lt::announce_entry& a : p.ti->trackers()) links.push_back(a.url);
    for (const lt::web_seed_entry& w : p.ti->web_seeds()) links.push_back(w.url);
  }
  for (const std::string& link : links) {
    if (core::Error e = netx::CheckLinkFor(ctx, link)) return e;
  }
  for (const lt::tcp::endpoint& peer : p.peers) {
    std::string address = peer.address().to_string();
    if (auto ip = netx::ParseIPLiteral(address); ip && netx::OwnMachineAddress(*ip)) {
      return netx::OwnMachineRefusal(address);
    }
  }
  return {};
}

core::Result<Source> ReadStored(const std::string& path,
                                const std::optional<TorrentToAdd>& magnet) {
  auto bytes = ReadTorrentFile(path);
  if (!bytes) return core::Fail(bytes.error());
  auto meta = DecodeTorrent(*bytes);
  if (!meta) return core::Fail(meta.error());
  auto wanted = TorrentFromMetaInfo(*meta);
  if (!wanted) return core::Fail(wanted.error());
  if (magnet) {
    if (magnet->info_hash != wanted->info_hash) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                                           "stored torrent does not match the magnet info hash")));
    }
    auto params = std::make_shared<lt::add_torrent_params>(*wanted->params);
    std::vector<std::string> trackers = wanted->trackers;
    trackers.insert(trackers.end(), magnet->trackers.begin(), magnet->trackers.end());
    wanted->trackers = FlattenTrackers({trackers});
    params->trackers = wanted->trackers;
    params->tracker_tiers.clear();
    params->peers.insert(params->peers.end(), magnet->params->peers.begin(),
                         magnet->params->peers.end());
    wanted->params = params;
  }
  return Source{.wanted = std::move(*wanted),
                .info_bytes = meta->info_bytes,
                .info = meta->info,
                .stored = path};
}

std::string PolicyOf(const core::Task& task, const core::Settings& s) {
  if (task.options.collision != core::CollisionPolicy::kNone) {
    return std::string(core::ToString(task.options.collision));
  }
  if (!s.downloads.collision.empty()) return s.downloads.collision;
  return "rename";
}

}  // namespace

core::Result<core::JobResult> Service::Impl::Run(const core::Context& ctx, const core::Job& job) {
  // A handle whose torrent left the client throws: that is the client closing under the run.
  try {
    TaskRun run(*this, ctx, job);
    return run.Go();
  } catch (const std::exception& e) {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(core::Error(ServiceClosed("download")));
  }
}

TaskRun::TaskRun(Service::Impl& impl, const core::Context& ctx, const core::Job& job)
    : impl_(impl),
      ctx(ctx),
      job(job),
      task(job.task),
      rep(job.report ? job.report : std::make_shared<core::NullReporter>()),
      s(impl.Settings()) {}
core::Result<core::JobResult> TaskRun::Go() {
  // 1. Refuse what cannot run, and make the task folder.
  if (auto r = Check(); !r) return core::Fail(r.error());
  // 2. The source: a magnet link, a stored copy, the per-task copy, the cache, or a .torrent
  //    URL; then what it tells of the payload before the metadata is known.
  if (auto r = FindSource(); !r) return core::Fail(r.error());
  if (auto r = Identify(); !r) return core::Fail(r.error());
  // 3. Into the client, paused and wanting nothing, with the limits' pacers.
  if (auto r = AddToClient(); !r) return core::Fail(r.error());
  StartPacers();
  // 4. The metadata, from the source or the swarm.
  if (auto r = AwaitMetadata(); !r) return core::Fail(r.error());
  // 5. The payload's place: skipped, replacing what was there, or beside it; the files named
  //    as the layout says before a byte is written.
  auto skipped = PlanPayload();
  if (!skipped) return core::Fail(skipped.error());
  if (*skipped) return std::move(**skipped);
  if (auto r = ClearCollisions(); !r) return core::Fail(r.error());
  if (auto r = RenameFiles(); !r) return core::Fail(r.error());
  StoreMetadata();
  // 6. The files chosen, the empty ones made, and the transfer started.
  if (auto r = ChooseFiles(); !r) return core::Fail(r.error());
  if (auto r = RevertShortFiles(); !r) return core::Fail(r.error());
  if (auto r = CreateEmptyFiles(); !r) return core::Fail(r.error());
  StartTransfer();
  // 7. The transfer and the seeding, to the end the settings or the context set.
  return Transfer();
}

core::Result<void> TaskRun::Check() {
  if (!s->torrent.enabled) {
    return FailTask(NewErr(core::ErrorKind::kUnsupported, "connect", false, {},
                           "BitTorrent is disabled in the settings"));
  }
  if (job.dir.empty() || !core::IsAbsFilePath(job.dir)) {
    return FailTask(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                           "task directory must be absolute"));
  }
  std::error_code fec;
  fs::create_directories(job.dir, fec);
  if (fec) return FailTask(ClassifyIOErr(platform::Errno("mkdir", job.dir, fec.value()), "open"));
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  rep->Phase("connecting");
  return {};
}

core::Result<void> TaskRun::FindSource() {
  if (IsMagnet(task.url)) {
    auto m = TorrentFromMagnet(task.url);
    if (!m) return core::Fail(m.error());
    magnet = std::move(*m);
  }
  if (auto it = task.meta.find(core::meta::kTorrentFile);
      it != task.meta.end() && !it->second.empty()) {
    meta_path = it->second;
    auto got = ReadStored(meta_path, magnet);
    if (got) {
      src = std::move(*got);
    } else if (!magnet && !IsHTTPURL(task.url)) {
      if (core::As<core::TaskError>(got.error())) return core::Fail(got.error());
      return FailTask(
          NewErr(core::ErrorKind::kInvalidInput, "connect", false, got.error(),
                 fmt::format("stored torrent file is unreadable: {}", got.error().Message())));
    } else {
      LogTask(*rep, 4, "stored torrent file unusable, using the task URL",
              {{"err", got.error().Message()}});
    }
  }
  own_path = StoredTorrentPath(impl_.data_dir, task.id);
  if (!src && own_path && *own_path != meta_path && fs::exists(*own_path)) {
    auto got = ReadStored(*own_path, magnet);
    if (got) {
      src = std::move(*got);
    } else if (!platform::IsNotExist(got.error())) {
      LogTask(*rep, 4, "persisted metainfo unusable, fetching it again",
              {{"err", got.error().Message()}});
    }
  }
  if (!src && magnet) {
    Source m{.wanted = *magnet, .need_store = true};
    if (auto bytes = impl_.cache.Get(core::HexLower(magnet->info_hash))) {
      if (auto info = DecodeInfoBytes(*bytes)) {
        m.info_bytes = *bytes;
        m.info = *info;
      }
    }
    src = std::move(m);
  }
  if (!src && IsHTTPURL(task.url)) {
    FetchParams fp{.url = task.url,
                   .headers = {task.options.headers.begin(), task.options.headers.end()},
                   .user_agent = task.options.user_agent,
                   .referer = task.referer,
                   .proxy = task.options.proxy,
                   .credential_id = task.options.credential_id,
                   .limiter = job.limiter,
                   .op = "connect"};
    if (task.secrets) {
      for (const auto& [k, v] : task.secrets->headers) fp.headers[k] = v;
      fp.cookie = task.secrets->cookies;
    }
    auto bytes = FetchTorrentURL(ctx, job.env, fp);
    if (!bytes) return core::Fail(bytes.error());
    auto meta = DecodeTorrent(*bytes);
    if (!meta) return core::Fail(meta.error());
    auto wanted = TorrentFromMetaInfo(*meta);
    if (!wanted) return core::Fail(wanted.error());
    if (auto lay = BuildLayout(&meta->info, s->security.max_filename_length, meta->info_hash);
        !lay) {
      return FailTask(ClassifyLayoutErr(lay.error(), "connect"));
    }
    Source u{.wanted = std::move(*wanted), .info_bytes = meta->info_bytes, .info = meta->info};
    if (own_path) {
      if (auto w = WriteStoredTorrent(impl_.data_dir, task.id, *bytes); !w) {
        LogTask(*rep, 4, "cannot store the torrent file", {{"err", w.error().Message()}});
      } else {
        u.stored = *own_path;
      }
    }
    src = std::move(u);
  }
  if (!src) {
    return FailTask(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                           "task has no torrent source (magnet, .torrent URL or stored file)"));
  }
  return {};
}

core::Result<void> TaskRun::Identify() {
  max_len = s->security.max_filename_length;
  if (src->info) {
    auto lay = BuildLayout(&*src->info, max_len, src->wanted.info_hash);
    if (!lay) return FailTask(ClassifyLayoutErr(lay.error(), "open"));
    if (core::Error err = CheckContainment(job.dir, *lay))
      return FailTask(ClassifyLayoutErr(err, "open"));
  } else if (!src->wanted.name.empty()) {
    if (auto n = SanitizeComponent(src->wanted.name, max_len)) rep->Name(*n);
  }
  hex = core::HexLower(src->wanted.info_hash);
  rep->Meta("infoHash", hex);
  if (!src->stored.empty()) rep->Meta(core::meta::kTorrentFile, src->stored);
  state = DecodeState(job.state, hex);
  if (state.torrent_file.empty()) state.torrent_file = src->stored;

  t = std::make_shared<RunTask>();
  t->id = task.id;
  t->ih = src->wanted.info_hash;
  t->hex = hex;
  t->ns = task.id + "/" + hex;
  t->dir = job.dir;
  t->max_name_len = max_len;

  root_in.policy = PolicyOf(task, *s);
  topts = task.options.torrent ? &*task.options.torrent : nullptr;
  root_in.use_existing = topts && topts->use_existing_data;
  if (state.root_set) {
    auto clean = state.root.empty() ? core::Result<std::string>(std::string())
                                    : SanitizeComponent(state.root, max_len);
    if (clean && *clean == state.root) {
      root_in.state_set = true;
      root_in.state_root = state.root;
    }
  }
  if (auto w = SanitizeComponent(task.name, max_len)) root_in.wrap_name = *w;
  part_file = PartFileName(hex);
  return {};
}

core::Result<void> TaskRun::AddToClient() {
  // The torrent has nothing to fetch until its payload's place is decided; when its metadata is
  // known it also waits paused until then. Running while it wants nothing, it tells every peer it
  // meets in its handshake that it only uploads, and closes seeds that say the same.
  lt::add_torrent_params p = *src->wanted.params;
  resume_path =
      core::JoinFilePath(core::JoinFilePath(impl_.data_dir, "resume"), task.id + ".resume");
  if (own_path) {
    if (auto blob = ReadTorrentFile(resume_path)) {
      lt::error_code ec;
      lt::add_torrent_params r = lt::read_resume_data(
          lt::span<char const>(blob->data(), static_cast<std::ptrdiff_t>(blob->size())), ec);
      if (!ec && Hex(r.info_hashes.get_best()) == hex) {
        r.trackers = p.trackers;
        r.tracker_tiers.clear();
        r.peers.insert(r.peers.end(), p.peers.begin(), p.peers.end());
        if (!r.ti) r.ti = p.ti;
        p = std::move(r);
      }
    }
  }
  if (!p.ti && !src->info_bytes.empty()) {
    lt::error_code ec;
    auto ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(src->info_bytes.data(),
                             static_cast<std::ptrdiff_t>(src->info_bytes.size())),
        ec, lt::from_span);
    if (!ec) p.ti = ti;
  }
  p.save_path = job.dir;
  p.file_priorities.clear();
  p.flags |= lt::torrent_flags::default_dont_download;
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused |
               lt::torrent_flags::upload_mode | lt::torrent_flags::seed_mode);
  if (p.ti) p.flags |= lt::torrent_flags::paused;
  if (topts && topts->sequential) p.flags |= lt::torrent_flags::sequential_download;
  own_up = topts && topts->upload_limit > 0 ? topts->upload_limit : 0;
  // The job's limiters carry the task's own download limit as it changes; the library's cap is
  // then the pacers' to set.
  const int64_t own_down = job.limiter ? 0 : std::max<int64_t>(task.options.speed_limit, 0);
  if (own_up > 0) p.upload_limit = static_cast<int>(std::min<int64_t>(own_up, INT32_MAX));
  if (own_down > 0) p.download_limit = static_cast<int>(std::min<int64_t>(own_down, INT32_MAX));
  if (job.limiter) p.download_limit = static_cast<int>(Pacer::kStartCap);
  if (job.upload_limiter)
    p.upload_limit =
        static_cast<int>(own_up > 0 ? std::min(own_up, Pacer::kStartCap) : Pacer::kStartCap);

  if (core::Error e = RemoteLinksRefusal(ctx, p)) return core::Fail(e);
  if (auto r = impl_.Register(t, std::move(p), s->torrent.max_peers); !r)
    return core::Fail(r.error());
  unreg.emplace(&impl_, t);
  return {};
}

void TaskRun::StartPacers() {
  {
    lt::torrent_handle ph = t->handle;
    auto moved = [ph](bool down) -> int64_t {
      try {
        lt::torrent_status st = ph.status({});
        return down ? st.total_payload_download : st.total_payload_upload;
      } catch (const std::exception&) {
        return 0;  // the torrent left the client: nothing more moves
      }
    };
    auto cap = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
    if (job.limiter) {
      down_pacer.emplace(ctx, job.limiter, 0,
                         Pacer::Hooks{.moved = [moved] { return moved(true); },
                                      .set_cap =
                                          [ph, cap](int64_t v) {
                                            try {
                                              ph.set_download_limit(cap(v));
                                            } catch (const std::exception&) {
                                            }
                                          }});
    }
    if (job.upload_limiter) {
      up_pacer.emplace(ctx, job.upload_limiter, own_up,
                       Pacer::Hooks{.moved = [moved] { return moved(false); },
                                    .set_cap =
                                        [ph, cap](int64_t v) {
                                          try {
                                            ph.set_upload_limit(cap(v));
                                          } catch (const std::exception&) {
                                          }
                                        }});
    }
  }

  base_up = state.uploaded;
  base_down = state.downloaded;
  base_seed = state.seed_seconds;
  h = t->handle;
}

void TaskRun::SaveState() {
  if (auto r = rep->SaveState(EncodeState(state)); !r) {
    impl_.log.Warn("save torrent state", {{"task", t->id}, {"err", r.error()}});
  }
}

core::Result<void> TaskRun::AwaitMetadata() {
  while (true) {
    lt::torrent_status st = h.status();
    if (st.has_metadata) break;
    rep->Progress(0, -1);
    rep->Connections(st.num_peers);
    core::TorrentStatus ts{.info_hash = hex,
                           .name = st.name,
                           .peers = st.num_peers,
                           .seeds = st.num_seeds,
                           .uploaded = base_up};
    rep->Torrent(ts);
    if (impl_.Gone(h)) return core::Fail(ClosedErr(ctx));
    if (auto f = t->FatalNow()) {
      SaveState();
      return FailTask(f);
    }
    if (ctx.WaitFor(kTick)) {
      SaveState();
      return core::Fail(ctx.Err());
    }
  }
  return {};
}

core::JobResult TaskRun::MakeResult(bool skipped, std::vector<std::string> files, int64_t size) {
  core::JobResult res;
  res.files = std::move(files);
  res.size = size;
  res.name = lay.name;
  res.meta["infoHash"] = hex;
  if (!src->stored.empty()) res.meta[core::meta::kTorrentFile] = src->stored;
  res.skipped = skipped;
  return res;
}

// The skip's result when the collision policy skips the payload.
core::Result<std::optional<core::JobResult>> TaskRun::PlanPayload() {
  ti = h.torrent_file();
  if (!ti)
    return FailTask(NewErr(core::ErrorKind::kInternal, "open", false, {},
                           "the torrent storage was not opened"));
  auto section = ti->info_section();
  info_bytes.assign(section.data(), static_cast<size_t>(section.size()));
  impl_.cache.Put(hex, info_bytes);
  auto info = DecodeInfoBytes(info_bytes);
  if (!info) return FailTask(ClassifyLayoutErr(info.error(), "open"));
  auto natural = BuildLayout(&*info, max_len, t->ih);
  if (!natural) return FailTask(ClassifyLayoutErr(natural.error(), "open"));
  if (core::Error err = CheckContainment(job.dir, *natural))
    return FailTask(ClassifyLayoutErr(err, "open"));
  root_in.selection = SelectionOf(topts, natural->files.size());
  auto decided = DecideRoot(*impl_.pc, t->ns, job.dir, *natural, hex, root_in);
  if (!decided) return FailTask(ClassifyIOErr(decided.error(), "open"));
  plan = std::move(*decided);
  lay = natural->WithRoot(plan->root);
  rep->Name(lay.name);
  if (plan->skip) {
    LogTask(*rep, 0,
            "the download folder already holds the payload: skipped (collision policy skip)",
            {{"name", lay.name}});
    SaveState();
    return std::optional(MakeResult(true, *plan->skip, 0));
  }
  if (!state.root_set || state.root != plan->root) {
    state.root_set = true;
    state.root = plan->root;
    SaveState();
  }
  return std::optional<core::JobResult>();
}

core::Result<void> TaskRun::ClearCollisions() {
  for (const std::string& path : plan->replace) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return FailTask(ClassifyIOErr(platform::Errno("lstat", path), "open"));
    }
    std::string base = fs::path(path).filename().string();
    if (!S_ISREG(st.st_mode)) {
      return FailTask(NewErrf(core::ErrorKind::kIO, "open", false, {},
                              "{} is no longer a file and is not replaced", base));
    }
    if (job.trash) {
      if (auto r = job.trash(ctx, {path}); !r) {
        LogTask(*rep, 4, "cannot move the overwritten file to the trash",
                {{"file", base}, {"err", r.error().Message()}});
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return FailTask(ClassifyIOErr(platform::Errno("remove", path), "open"));
    }
    LogTask(*rep, 0, "existing file replaced (collision policy overwrite)", {{"file", base}});
  }
  return {};
}

core::Result<void> TaskRun::RenameFiles() {
  // Files renamed onto the layout before any byte of them is written.
  {
    const lt::file_storage& fst = ti->files();
    int asked = 0;
    int before = 0;
    {
      core::MutexLock lock(t->mu);
      before = t->renamed;
    }
    for (const FileEntry& f : lay.files) {
      if (f.padding) continue;
      lt::file_index_t fi(f.index);
      if (fst.file_path(fi) != f.rel) {
        h.rename_file(fi, f.rel);
        ++asked;
      }
    }
    core::MutexLock lock(t->mu);
    while (t->renamed - before < asked && !t->fatal) {
      if (ctx.IsDone()) break;
      t->cv.WaitFor(lock, std::chrono::milliseconds(200));
    }
    if (t->fatal) {
      auto f = t->fatal;
      lock.Unlock();
      SaveState();
      return FailTask(f);
    }
    if (ctx.IsDone()) {
      lock.Unlock();
      SaveState();
      return core::Fail(ctx.Err());
    }
  }
  return {};
}

void TaskRun::StoreMetadata() {
  if (src->need_store && src->stored.empty() && own_path) {
    MetaInfo mi;
    mi.info_bytes = info_bytes;
    mi.announce_list = {src->wanted.trackers};
    auto enc = EncodeMetaInfo(mi);
    core::Result<void> w =
        enc ? WriteStoredTorrent(impl_.data_dir, task.id, *enc) : core::Fail(enc.error());
    if (!w) {
      LogTask(*rep, 4, "cannot store the torrent metadata", {{"err", w.error().Message()}});
    } else {
      src->stored = *own_path;
      state.torrent_file = *own_path;
      rep->Meta(core::meta::kTorrentFile, *own_path);
    }
  }
}
}  // namespace dovrik::torrent
