/*
 * Carries one torrent task from its job to its result. Run builds a TaskRun for the job, and Go
 * calls its steps in a fixed order; they pass data on through members, so a step relies on what
 * earlier ones left there. The source gives the info hash, the torrent joins the client under it,
 * and its metadata then yields the plan and the layout that the file steps act on. No payload is
 * wanted until its place on disk is decided. The task record is shared with the cancel callback
 * and guarded by its mutex, and the first step that fails ends the run.
 */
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

// For a remote caller's torrent, refuses a tracker, web seed or peer on this machine or its
// link-local network. The library connects to them by itself, so what they name is checked before
// the torrent joins the client.
core::Result<void> CheckRemoteLinks(const core::Context& ctx, const lt::add_torrent_params& p) {
  // For other callers nothing is looked at, so their torrents may name hosts on this machine.
  if (!ctx.ForRemoteCaller()) return {};
  std::vector<std::string> links = p.trackers;
  links.insert(links.end(), p.url_seeds.begin(), p.url_seeds.end());
  if (p.ti) {
    // The torrent info carries tracker and web seed lists of its own beside those in p, so both
    // are gathered. A link named in both is merely checked twice.
    for (const lt::announce_entry& a : p.ti->trackers()) links.push_back(a.url);
    for (const lt::web_seed_entry& w : p.ti->web_seeds()) links.push_back(w.url);
  }
  for (const std::string& link : links) {
    if (auto checked = netx::CheckLinkFor(ctx, link); !checked) return checked;
  }
  // Peers are endpoints rather than links, so their addresses are tested directly. One match
  // refuses the whole torrent; the peer is not just left out.
  for (const lt::tcp::endpoint& peer : p.peers) {
    std::string address = peer.address().to_string();
    if (auto ip = netx::ParseIPLiteral(address); ip && netx::OwnMachineAddress(*ip)) {
      return core::Fail(netx::OwnMachineRefusalError(address));
    }
  }
  return {};
}

// Decodes a stored torrent file and, when the task also has a magnet link, adds the link's
// trackers and peers to it. Errors are returned without FailTask, so that FindSource can still
// turn to another source.
core::Result<Source> ReadStored(const std::string& path,
                                const std::optional<TorrentToAdd>& magnet) {
  auto bytes = ReadTorrentFile(path);
  if (!bytes) return core::Fail(bytes.error());
  auto meta = DecodeTorrent(*bytes);
  if (!meta) return core::Fail(meta.error());
  auto wanted = TorrentFromMetaInfo(*meta);
  if (!wanted) return core::Fail(wanted.error());
  if (magnet) {
    // The hashes must agree before anything is merged: the file says what is fetched, and the link
    // only adds ways to reach it.
    if (magnet->info_hash != wanted->info_hash) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                                           "stored torrent does not match the magnet info hash")));
    }
    // The merge is made on a copy that replaces the shared parameters at the end, so they are not
    // changed in place.
    auto params = std::make_shared<lt::add_torrent_params>(*wanted->params);
    std::vector<std::string> trackers = wanted->trackers;
    trackers.insert(trackers.end(), magnet->trackers.begin(), magnet->trackers.end());
    wanted->trackers = FlattenTrackers({trackers});
    params->trackers = wanted->trackers;
    // Tiers belong to trackers by index. Those of the old list would fall to the wrong entries of
    // the merged one.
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

// Pauses the torrent the moment ctx ends and wakes the run to finish, on the cancelling thread,
// which must not wait: the pause is only posted to the library.
core::Context::Registration WatchCancel(const core::Context& ctx,
                                        const std::shared_ptr<RunTask>& task,
                                        const lt::torrent_handle& h) {
  // The callback owns copies of the task pointer and the handle, so it does not depend on the
  // TaskRun that registered it.
  return ctx.OnDone([task, h] {
    try {
      h.pause();
    } catch (const std::exception&) {
      // the torrent already left the client
    }
    {
      // The flag changes under the mutex that goes with cv. Without it the change could fall
      // between a waiter's test and its sleep, and the wake-up would be lost. The lock is released
      // before the notification, so a woken thread does not run straight into it.
      core::MutexLock lock(task->mu);
      task->cancelled = true;
    }
    task->cv.NotifyAll();
  });
}

std::string PolicyOf(const core::Task& task, const core::Settings& s) {
  return std::string(core::ToString(core::EffectiveCollision(task, s.downloads.collision)));
}

}  // namespace

core::Result<core::JobResult> Service::Impl::Run(const core::Context& ctx, const core::Job& job) {
  // A handle whose torrent left the client throws: that is the client closing under the run.
  try {
    // The run lives inside the try block, so its members are destroyed before a handler below
    // runs, whether Go returns or throws.
    TaskRun run(*this, ctx, job);
    return run.Go();
  } catch (const std::exception& e) {
    // The end of the context comes first: a cancelled run reports its cancellation even when the
    // client closed as well.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(core::Error(ServiceClosed("download")));
  }
}

// A job without a reporter gets a null one, so the steps call reporter_ without testing it. The
// settings are fetched once and kept for the whole run.
TaskRun::TaskRun(Service::Impl& impl, const core::Context& ctx, const core::Job& job)
    : impl_(impl),
      ctx_(ctx),
      job_(job),
      task_(job.task),
      reporter_(job.report ? job.report : std::make_shared<core::NullReporter>()),
      settings_(impl.Settings()) {}

core::Result<core::JobResult> TaskRun::Go() {
  // 1. Refuse what cannot run, and make the task folder.
  if (auto r = Check(); !r) return core::Fail(r.error());
  // 2. The source: a magnet link, a stored copy, the per-task copy, the cache, or a .torrent
  //    URL; then what it tells of the payload before the metadata is known.
  if (auto r = FindSource(); !r) return core::Fail(r.error());
  if (auto r = Identify(); !r) return core::Fail(r.error());
  // 3. Into the client, paused and wanting nothing, with the limits' pacers.
  if (auto r = AddToClient(); !r) return core::Fail(r.error());
  // Needed even without limiters: it also sets handle_, which the watch on the next line copies
  // and AwaitMetadata polls, and the totals carried over from earlier runs.
  StartPacers();
  cancel_watch_ = WatchCancel(ctx_, run_task_, handle_);
  // 4. The metadata, from the source or the swarm.
  if (auto r = AwaitMetadata(); !r) return core::Fail(r.error());
  // 5. The payload's place: skipped, replacing what was there, or beside it; the files named
  //    as the layout says before a byte is written.
  auto skipped = PlanPayload();
  if (!skipped) return core::Fail(skipped.error());
  // The result holds an optional. When that is set, the payload was skipped and its value is the
  // finished job result; the run ends before any file is replaced, renamed or fetched.
  if (*skipped) return std::move(**skipped);
  // Old files go before the renames and the transfer, so what is removed here cannot be part of
  // the new payload.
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

// The setting and the path are tested before the folder is made, so a task refused for either
// leaves no folder behind.
core::Result<void> TaskRun::Check() {
  if (!settings_->torrent.enabled) {
    return FailTask(NewErr(core::ErrorKind::kUnsupported, "connect", false, {},
                           "BitTorrent is disabled in the settings"));
  }
  // A relative folder would be resolved against the process's working directory, which has nothing
  // to do with the task.
  if (job_.dir.empty() || !core::IsAbsFilePath(job_.dir)) {
    return FailTask(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                           "task directory must be absolute"));
  }
  std::error_code fec;
  fs::create_directories(job_.dir, fec);
  // create_directories reports through fec and not errno, so the code is handed on explicitly. A
  // folder that already exists is no error.
  if (fec) return FailTask(ClassifyIOErr(platform::Errno("mkdir", job_.dir, fec.value()), "open"));
  if (ctx_.IsDone()) return core::Fail(ctx_.Err());
  reporter_->Phase("connecting");
  return {};
}

// Tries the nearest source first, and each later one only while source_ is still empty. The magnet
// link is parsed ahead of them all, because stored files are compared with it and take over its
// trackers and peers.
core::Result<void> TaskRun::FindSource() {
  if (IsMagnet(task_.url)) {
    auto m = TorrentFromMagnet(task_.url);
    if (!m) return core::Fail(m.error());
    magnet_ = std::move(*m);
  }
  if (auto it = task_.meta.find(core::meta::kTorrentFile);
      it != task_.meta.end() && !it->second.empty()) {
    meta_path_ = it->second;
    auto got = ReadStored(meta_path_, magnet_);
    if (got) {
      source_ = std::move(*got);
    } else if (!magnet_ && !IsHTTPURL(task_.url)) {
      // With neither a magnet link nor a URL to fall back on, the unusable file ends the run. A
      // TaskError passes on unchanged; any other error is wrapped in one that names the file as
      // the cause.
      if (core::As<core::TaskError>(got.error())) return core::Fail(got.error());
      return FailTask(
          NewErr(core::ErrorKind::kInvalidInput, "connect", false, got.error(),
                 fmt::format("stored torrent file is unreadable: {}", got.error().Message())));
    } else {
      LogTask(*reporter_, 4, "stored torrent file unusable, using the task URL",
              {{"err", got.error().Message()}});
    }
  }
  own_path_ = StoredTorrentPath(impl_.data_dir, task_.id);
  // The comparison with meta_path_ keeps a file that has just failed from being read and reported
  // a second time.
  if (!source_ && own_path_ && *own_path_ != meta_path_ && fs::exists(*own_path_)) {
    auto got = ReadStored(*own_path_, magnet_);
    if (got) {
      source_ = std::move(*got);
    } else if (!platform::IsNotExist(got.error())) {
      // A file that vanished between the exists test and the read does not get here: it counts as
      // no copy at all.
      LogTask(*reporter_, 4, "persisted metainfo unusable, fetching it again",
              {{"err", got.error().Message()}});
    }
  }
  if (!source_ && magnet_) {
    // need_store makes StoreMetadata write a torrent file once the metadata is known, since a link
    // alone leaves none on disk.
    Source m{.wanted = *magnet_, .need_store = true};
    // A cached entry that does not decode is passed over, and the link goes on as if nothing had
    // been cached.
    if (auto bytes = impl_.cache.Get(core::HexLower(magnet_->info_hash))) {
      if (auto info = DecodeInfoBytes(*bytes)) {
        m.info_bytes = *bytes;
        m.info = *info;
      }
    }
    source_ = std::move(m);
  }
  if (!source_ && IsHTTPURL(task_.url)) {
    FetchParams fp{.url = task_.url,
                   .headers = {task_.options.headers.begin(), task_.options.headers.end()},
                   .user_agent = task_.options.user_agent,
                   .referer = task_.referer,
                   .proxy = task_.options.proxy,
                   .credential_id = task_.options.credential_id,
                   .limiter = job_.limiter,
                   .op = "connect"};
    // Written after the task's own headers, so under the same key the secret value replaces the
    // plain one.
    if (task_.secrets) {
      for (const auto& [k, v] : task_.secrets->headers) fp.headers[k] = v;
      fp.cookie = task_.secrets->cookies;
    }
    auto bytes = FetchTorrentURL(ctx_, job_.env, fp);
    if (!bytes) return core::Fail(bytes.error());
    auto meta = DecodeTorrent(*bytes);
    if (!meta) return core::Fail(meta.error());
    auto wanted = TorrentFromMetaInfo(*meta);
    if (!wanted) return core::Fail(wanted.error());
    // Built only to learn whether it can be: a torrent without a valid layout fails before its
    // file is stored. Identify builds the layout again for its own checks.
    if (auto laid_out =
            BuildLayout(&meta->info, settings_->security.max_filename_length, meta->info_hash);
        !laid_out) {
      return FailTask(ClassifyLayoutErr(laid_out.error(), "connect"));
    }
    Source u{.wanted = std::move(*wanted), .info_bytes = meta->info_bytes, .info = meta->info};
    if (own_path_) {
      if (auto w = WriteStoredTorrent(impl_.data_dir, task_.id, *bytes); !w) {
        // The bytes in memory are enough for this run, so a failed write is only logged. stored
        // then stays unset, and no path is reported for a file that was not written.
        LogTask(*reporter_, 4, "cannot store the torrent file", {{"err", w.error().Message()}});
      } else {
        u.stored = *own_path_;
      }
    }
    source_ = std::move(u);
  }
  if (!source_) {
    return FailTask(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                           "task has no torrent source (magnet, .torrent URL or stored file)"));
  }
  return {};
}

core::Result<void> TaskRun::Identify() {
  max_name_len_ = settings_->security.max_filename_length;
  // With the metadata at hand, a bad layout is refused before the torrent joins the client. A bare
  // magnet link can only show its name here; its layout is checked in PlanPayload.
  if (source_->info) {
    auto laid_out = BuildLayout(&*source_->info, max_name_len_, source_->wanted.info_hash);
    if (!laid_out) return FailTask(ClassifyLayoutErr(laid_out.error(), "open"));
    if (auto r = CheckContainment(job_.dir, *laid_out); !r)
      return FailTask(ClassifyLayoutErr(r.error(), "open"));
  } else if (!source_->wanted.name.empty()) {
    if (auto n = SanitizeComponent(source_->wanted.name, max_name_len_)) reporter_->Name(*n);
  }
  hex_ = core::HexLower(source_->wanted.info_hash);
  reporter_->Meta("infoHash", hex_);
  if (!source_->stored.empty()) reporter_->Meta(core::meta::kTorrentFile, source_->stored);
  state_ = DecodeState(job_.state, hex_);
  if (state_.torrent_file.empty()) state_.torrent_file = source_->stored;

  run_task_ = std::make_shared<RunTask>();
  run_task_->id = task_.id;
  run_task_->ih = source_->wanted.info_hash;
  run_task_->hex = hex_;
  // Task and hash together key the completion records: task S1 with hash ab12 gets S1/ab12. Two
  // tasks on one torrent, or one task given another torrent, thus stay apart.
  run_task_->ns = task_.id + "/" + hex_;
  run_task_->dir = job_.dir;
  run_task_->max_name_len = max_name_len_;

  root_input_.policy = PolicyOf(task_, *settings_);
  torrent_options_ = task_.options.torrent ? &*task_.options.torrent : nullptr;
  root_input_.use_existing = torrent_options_ && torrent_options_->use_existing_data;
  // A saved root is taken up only if SanitizeComponent returns it unchanged; one it would alter,
  // say under a shorter name limit, is not passed on. An empty root is a valid saved choice, which
  // is why root_set exists beside root.
  if (state_.root_set) {
    auto clean = state_.root.empty() ? core::Result<std::string>(std::string())
                                     : SanitizeComponent(state_.root, max_name_len_);
    if (clean && *clean == state_.root) {
      root_input_.state_set = true;
      root_input_.state_root = state_.root;
    }
  }
  if (auto w = SanitizeComponent(task_.name, max_name_len_)) root_input_.wrap_name = *w;
  part_file_ = PartFileName(hex_);
  return {};
}

// Builds the parameters in layers: the source, then resume data that keeps the source's trackers
// and peers, then this run's folder, flags and limits. Those come last because resume data brings
// values of its own for them.
core::Result<void> TaskRun::AddToClient() {
  // The torrent has nothing to fetch until its payload's place is decided; when its metadata is
  // known it also waits paused until then. Running while it wants nothing, it tells every peer it
  // meets in its handshake that it only uploads, and closes seeds that say the same.
  lt::add_torrent_params p = *source_->wanted.params;
  resume_path_ =
      core::JoinFilePath(core::JoinFilePath(impl_.data_dir, "resume"), task_.id + ".resume");
  if (own_path_) {
    if (auto blob = ReadTorrentFile(resume_path_)) {
      lt::error_code ec;
      lt::add_torrent_params r = lt::read_resume_data(
          lt::span<char const>(blob->data(), static_cast<std::ptrdiff_t>(blob->size())), ec);
      // Resume data is found by task id alone, so its hash must match before it is used. Otherwise
      // the progress of one torrent would be applied to another.
      if (!ec && Hex(r.info_hashes.get_best()) == hex_) {
        // The trackers are replaced, as the source holds the current list, while its peers join
        // those already known. The metadata is filled in only where the resume data has none, so
        // the move into p does not lose it.
        r.trackers = p.trackers;
        r.tracker_tiers.clear();
        r.peers.insert(r.peers.end(), p.peers.begin(), p.peers.end());
        if (!r.ti) r.ti = p.ti;
        p = std::move(r);
      }
    }
  }
  // This is the case of a magnet link whose metadata was cached: parsing it here spares asking the
  // swarm. If the library refuses the bytes, ti stays empty and AwaitMetadata waits for peers to
  // send it.
  if (!p.ti && !source_->info_bytes.empty()) {
    lt::error_code ec;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(source_->info_bytes.data(),
                             static_cast<std::ptrdiff_t>(source_->info_bytes.size())),
        ec, lt::from_span);
    if (!ec) p.ti = info;
  }
  p.save_path = job_.dir;
  // Priorities from the resume data would take precedence over the default set next, and files
  // could be fetched before ChooseFiles has run.
  p.file_priorities.clear();
  p.flags |= lt::torrent_flags::default_dont_download;
  // The library's queue would pause and resume an auto-managed torrent by itself, upload mode
  // would request nothing, and seed mode would assume that the files are complete.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused |
               lt::torrent_flags::upload_mode | lt::torrent_flags::seed_mode);
  // Only with metadata: a paused torrent connects to no peers, and a magnet link needs them to get
  // its metadata.
  if (p.ti) p.flags |= lt::torrent_flags::paused;
  if (torrent_options_ && torrent_options_->sequential)
    p.flags |= lt::torrent_flags::sequential_download;
  own_upload_limit_ =
      torrent_options_ && torrent_options_->upload_limit > 0 ? torrent_options_->upload_limit : 0;
  // The job's limiters carry the task's own download limit as it changes; the library's cap is
  // then the pacers' to set.
  const int64_t own_down = job_.limiter ? 0 : std::max<int64_t>(task_.options.speed_limit, 0);
  // The library takes its caps as int, so larger limits are clamped and do not wrap: 3000000000
  // becomes 2147483647.
  if (own_upload_limit_ > 0)
    p.upload_limit = static_cast<int>(std::min<int64_t>(own_upload_limit_, INT32_MAX));
  if (own_down > 0) p.download_limit = static_cast<int>(std::min<int64_t>(own_down, INT32_MAX));
  // A limited torrent starts at kStartCap, so it does not run freely until the pacer first sets a
  // cap. For uploads a smaller limit of the task's own still holds.
  if (job_.limiter) p.download_limit = static_cast<int>(Pacer::kStartCap);
  if (job_.upload_limiter)
    p.upload_limit = static_cast<int>(
        own_upload_limit_ > 0 ? std::min(own_upload_limit_, Pacer::kStartCap) : Pacer::kStartCap);

  // Done on the finished parameters, because resume data can add peers and web seeds that the
  // source never named.
  if (auto r = CheckRemoteLinks(ctx_, p); !r) return core::Fail(r.error());
  if (auto r = impl_.registry.Register(run_task_, std::move(p), settings_->torrent.max_peers); !r)
    return core::Fail(r.error());
  // Set only after Register succeeded: a torrent that was turned away leaves nothing to
  // unregister.
  unregister_.emplace(&impl_, run_task_);
  return {};
}

void TaskRun::StartPacers() {
  {
    lt::torrent_handle ph = run_task_->handle;
    auto moved = [ph](bool down) -> int64_t {
      try {
        // The empty flag set leaves out the optional fields, which cost the library extra work;
        // the payload totals do not depend on them.
        lt::torrent_status st = ph.status({});
        return down ? st.total_payload_download : st.total_payload_upload;
      } catch (const std::exception&) {
        return 0;  // the torrent left the client: nothing more moves
      }
    };
    auto cap = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
    if (job_.limiter) {
      // The 0 means no separate limit, since job_.limiter already carries the task's own download
      // limit. The upload pacer is given own_upload_limit_ instead.
      down_pacer_.emplace(ctx_, job_.limiter, 0,
                          Pacer::Hooks{.moved = [moved] { return moved(true); },
                                       .set_cap =
                                           [ph, cap](int64_t v) {
                                             // A cap no longer matters once the torrent has left
                                             // the client, so the exception ends here and does not
                                             // reach the pacer.
                                             try {
                                               ph.set_download_limit(cap(v));
                                             } catch (const std::exception&) {
                                             }
                                           }});
    }
    if (job_.upload_limiter) {
      up_pacer_.emplace(ctx_, job_.upload_limiter, own_upload_limit_,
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

  base_uploaded_ = state_.uploaded;
  base_downloaded_ = state_.downloaded;
  base_seed_seconds_ = state_.seed_seconds;
  handle_ = run_task_->handle;
}

void TaskRun::SaveState() {
  // Several callers save on their way out with another error, which a failed save must not
  // replace, so the failure is logged and not returned.
  if (auto r = reporter_->SaveState(EncodeState(state_)); !r) {
    impl_.log.Warn("save torrent state", {{"task", run_task_->id}, {"err", r.error()}});
  }
}

core::Result<void> TaskRun::AwaitMetadata() {
  while (true) {
    lt::torrent_status st = handle_.status();
    // A torrent that already has its metadata leaves on the first round, without reporting
    // anything from this loop.
    if (st.has_metadata) break;
    reporter_->Progress(0, -1);
    reporter_->Connections(st.num_peers);
    core::TorrentStatus ts{.info_hash = hex_,
                           .name = st.name,
                           .peers = st.num_peers,
                           .seeds = st.num_seeds,
                           .uploaded = base_uploaded_};
    reporter_->Torrent(ts);
    AskTrackersAgain(st, true);
    // A removed torrent and a fatal error are both looked for before the wait, so neither costs
    // another tick.
    if (impl_.Gone(handle_)) return core::Fail(ClosedErr(ctx_));
    if (auto f = run_task_->FatalNow()) {
      SaveState();
      return FailTask(f);
    }
    // True means that the context ended, not that the tick ran out.
    if (ctx_.WaitFor(kTick)) {
      SaveState();
      return core::Fail(ctx_.Err());
    }
  }
  return {};
}

core::JobResult TaskRun::MakeResult(bool skipped, std::vector<std::string> files, int64_t size) {
  core::JobResult res;
  res.files = std::move(files);
  res.size = size;
  res.name = layout_.name;
  res.meta["infoHash"] = hex_;
  if (!source_->stored.empty()) res.meta[core::meta::kTorrentFile] = source_->stored;
  res.skipped = skipped;
  return res;
}

// The skip's result when the collision policy skips the payload.
core::Result<std::optional<core::JobResult>> TaskRun::PlanPayload() {
  torrent_info_ = handle_.torrent_file();
  if (!torrent_info_)
    return FailTask(NewErr(core::ErrorKind::kInternal, "open", false, {},
                           "the torrent storage was not opened"));
  auto section = torrent_info_->info_section();
  // The section only points into torrent_info_, so its bytes are copied. The cache entry lets a
  // later magnet link with this hash do without the swarm, and StoreMetadata writes the same bytes
  // to disk.
  info_bytes_.assign(section.data(), static_cast<size_t>(section.size()));
  impl_.cache.Put(hex_, info_bytes_);
  auto info = DecodeInfoBytes(info_bytes_);
  if (!info) return FailTask(ClassifyLayoutErr(info.error(), "open"));
  // Metadata that came from the swarm has passed no check so far, so layout and containment are
  // tested here, even if Identify did so for a stored file.
  auto natural = BuildLayout(&*info, max_name_len_, run_task_->ih);
  if (!natural) return FailTask(ClassifyLayoutErr(natural.error(), "open"));
  if (auto r = CheckContainment(job_.dir, *natural); !r)
    return FailTask(ClassifyLayoutErr(r.error(), "open"));
  root_input_.selection = SelectionOf(torrent_options_, natural->files.size());
  auto decided =
      DecideRoot(*impl_.completion, run_task_->ns, job_.dir, *natural, hex_, root_input_);
  if (!decided) return FailTask(ClassifyIOErr(decided.error(), "open"));
  plan_ = std::move(*decided);
  layout_ = natural->WithRoot(plan_->root);
  reporter_->Name(layout_.name);
  if (plan_->skip) {
    LogTask(*reporter_, 0,
            "the download folder already holds the payload: skipped (collision policy skip)",
            {{"name", layout_.name}});
    SaveState();
    return std::optional(MakeResult(true, *plan_->skip, 0));
  }
  // The root is saved before any file is touched, so a run cut short later finds its choice again
  // and need not decide anew over its own partial files. An unchanged root is not written again.
  if (!state_.root_set || state_.root != plan_->root) {
    state_.root_set = true;
    state_.root = plan_->root;
    SaveState();
  }
  return std::optional<core::JobResult>();
}

core::Result<void> TaskRun::ClearCollisions() {
  for (const std::string& path : plan_->replace) {
    // lstat does not follow links, so a symbolic link at this path fails the regular-file test
    // below and is refused, with its target left alone.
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
    if (job_.trash) {
      if (auto r = job_.trash(ctx_, {path}); !r) {
        LogTask(*reporter_, 4, "cannot move the overwritten file to the trash",
                {{"file", base}, {"err", r.error().Message()}});
      }
    }
    // After a move to the trash nothing is left at the path and ENOENT is expected. Without a
    // trash, or when the move failed, this call removes the file itself.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return FailTask(ClassifyIOErr(platform::Errno("remove", path), "open"));
    }
    LogTask(*reporter_, 0, "existing file replaced (collision policy overwrite)", {{"file", base}});
  }
  return {};
}

core::Result<void> TaskRun::RenameFiles() {
  // Files renamed onto the layout before any byte of them is written.
  {
    const lt::file_storage& fst = torrent_info_->files();
    int asked = 0;
    int before = 0;
    {
      // renamed is a running count, so its value is taken before the first request: with 3 before
      // and 2 asked, the wait ends at 5. Read later, it could already include an answer, and the
      // loop would wait for one too many.
      core::MutexLock lock(run_task_->mu);
      before = run_task_->renamed;
    }
    for (const FileEntry& f : layout_.files) {
      if (f.padding) continue;
      lt::file_index_t fi(f.index);
      // Only paths that differ are requested and counted, because the loop below expects one
      // answer for each. The library's file is addressed by f.index, not by its position in the
      // layout.
      if (fst.file_path(fi) != f.rel) {
        handle_.rename_file(fi, f.rel);
        ++asked;
      }
    }
    core::MutexLock lock(run_task_->mu);
    while (run_task_->renamed - before < asked && !run_task_->fatal) {
      if (ctx_.IsDone()) break;
      // The wait is bounded, so the end of the context is noticed within about 200 ms even if no
      // notification arrives.
      run_task_->cv.WaitFor(lock, std::chrono::milliseconds(200));
    }
    if (run_task_->fatal) {
      // The error is copied under the lock, which is then released, so that saving the state does
      // not hold up the cancelling thread, which takes the same mutex.
      auto f = run_task_->fatal;
      lock.Unlock();
      SaveState();
      return FailTask(f);
    }
    if (ctx_.IsDone()) {
      lock.Unlock();
      SaveState();
      return core::Fail(ctx_.Err());
    }
  }
  return {};
}

// Gives a magnet task a torrent file, so that a later run can start without the swarm. This run
// does not need the file, so a failure is only logged.
void TaskRun::StoreMetadata() {
  if (source_->need_store && source_->stored.empty() && own_path_) {
    MetaInfo mi;
    // The original bytes are used, as the info hash is computed over exactly these. The trackers
    // go in as a single tier.
    mi.info_bytes = info_bytes_;
    mi.announce_list = {source_->wanted.trackers};
    auto enc = EncodeMetaInfo(mi);
    core::Result<void> w =
        enc ? WriteStoredTorrent(impl_.data_dir, task_.id, *enc) : core::Fail(enc.error());
    if (!w) {
      LogTask(*reporter_, 4, "cannot store the torrent metadata", {{"err", w.error().Message()}});
    } else {
      // The path goes to three places: source_ for the job result, state_ for the next save, and
      // the reporter for the task's metadata, where FindSource looks first.
      source_->stored = *own_path_;
      state_.torrent_file = *own_path_;
      reporter_->Meta(core::meta::kTorrentFile, *own_path_);
    }
  }
}
}  // namespace dovrik::torrent
