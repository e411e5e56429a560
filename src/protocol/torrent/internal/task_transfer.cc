// The transfer of a task run: the files chosen, the torrent started, the updates, the seeding
// and the commits of its completion records and resume data.
#include "protocol/torrent/internal/task_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "core/errors.h"
#include "core/file_path.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/piece_sync.h"
#include "protocol/torrent/internal/run_state.h"
#include "security/safe_path.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxStatusFiles = 512;

// A file written whole or not at all: a temporary sibling, flushed, moved over the target.
core::Result<void> WriteAtomic(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(platform::Errno("open", tmp));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Error err = platform::Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    core::Error err = platform::Errno("sync", tmp);
    ::unlink(tmp.c_str());
    return core::Fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    core::Error err = platform::Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return core::Fail(err);
  }
  return {};
}

// Our priorities (0 low .. 3 highest) on the library's scale; unselected files are not fetched.
lt::download_priority_t LibPriority(bool selected, int prio) {
  if (!selected) return lt::dont_download;
  switch (std::clamp(prio, 0, 3)) {
    case 0:
      return lt::low_priority;
    case 2:
      return lt::download_priority_t{6};
    case 3:
      return lt::top_priority;
    default:
      return lt::default_priority;
  }
}

// not to have, or a padding file, is passed over.
void ApplyPending(const Layout& lay, std::vector<std::pair<bool, int>>& sel,
                  const std::vector<core::FileSelection>& pending) {
  for (const core::FileSelection& c : pending) {
    if (c.index < 0 || static_cast<size_t>(c.index) >= sel.size() ||
        lay.files[static_cast<size_t>(c.index)].padding)
      continue;
    sel[static_cast<size_t>(c.index)].first = c.selected;
    if (c.priority) sel[static_cast<size_t>(c.index)].second = std::clamp<int>(*c.priority, 0, 3);
  }
}

bool DataExists(const std::string& dir, const Layout& lay) {
  for (const FileEntry& f : lay.files) {
    struct stat st {};
    std::string p = core::JoinFilePath(dir, f.rel);
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

// The sequential window: the next missing pieces of the selected files at top priority, the
// pieces that left it back at the default.
void SlideWindow(const lt::torrent_handle& h, const Layout& lay, const lt::torrent_status& st,
                 const std::vector<std::pair<bool, int>>& cur, std::set<int>& window) {
  int n = WindowPieces(lay.piece_len);
  std::set<int> taken;
  int last = -1;
  for (size_t i = 0; i < lay.files.size() && static_cast<int>(taken.size()) < n; ++i) {
    const FileEntry& f = lay.files[i];
    if (!cur[i].first || f.length == 0) continue;
    int first = static_cast<int>(f.offset / lay.piece_len);
    int end = static_cast<int>((f.offset + f.length - 1) / lay.piece_len);
    for (int pi = std::max(first, last + 1);
         pi <= end && pi < st.pieces.size() && static_cast<int>(taken.size()) < n; ++pi) {
      last = pi;
      if (!st.pieces.get_bit(lt::piece_index_t(pi))) taken.insert(pi);
    }
  }
  for (int pi : taken) {
    if (!window.contains(pi)) h.piece_priority(lt::piece_index_t(pi), lt::top_priority);
  }
  for (int pi : window) {
    if (!taken.contains(pi)) h.piece_priority(lt::piece_index_t(pi), lt::default_priority);
  }
  window = std::move(taken);
}

}  // namespace

// The completion records and the resume data, after the library flushed what they describe;
// wait: the last commit of a run, which also has the library release its files.
void TaskRun::Commit(bool wait) {
  if (!own_path_ || !handle_.is_valid()) return;
  {
    core::MutexLock lock(run_task_->mu);
    run_task_->resume.reset();
  }
  int failures_before = 0;
  {
    core::MutexLock lock(run_task_->mu);
    failures_before = run_task_->resume_failures;
  }
  // A piece is complete only once its blocks are written to its files, which the commit then
  // syncs itself; the last commit of a run also has the library release its files.
  handle_.save_resume_data(wait ? lt::torrent_handle::flush_disk_cache |
                                      lt::torrent_handle::save_info_dict
                                : lt::torrent_handle::save_info_dict);
  core::MutexLock lock(run_task_->mu);
  auto until = Clock::now() + (wait ? std::chrono::seconds(10) : std::chrono::seconds(2));
  run_task_->cv.WaitUntil(
      lock, until, [&]() REQUIRES(run_task_->mu) {  // the wait runs its check under the lock
        return run_task_->resume.has_value() || run_task_->resume_failures != failures_before;
      });
  if (!run_task_->resume) return;
  std::vector<char> blob = std::move(*run_task_->resume);
  run_task_->resume.reset();
  std::optional<Layout> cur = run_task_->layout;
  std::vector<bool> aside;
  for (const auto& [chosen, prio] : run_task_->selection) aside.push_back(!chosen);
  lock.Unlock();
  if (!cur) return;
  // The pieces the resume data calls complete are all complete now: their files reach the disk
  // before their records do, and before the resume data that trusts them without a check.
  lt::torrent_status st = handle_.status(lt::torrent_handle::query_pieces);
  if (recorded_.size() < static_cast<size_t>(st.pieces.size()))
    recorded_.resize(static_cast<size_t>(st.pieces.size()));
  for (int i = 0; i < st.pieces.size(); ++i) {
    if (recorded_[static_cast<size_t>(i)] || !st.pieces.get_bit(lt::piece_index_t(i))) continue;
    impl_.completion->MarkComplete(run_task_->ns, static_cast<uint32_t>(i));
    recorded_[static_cast<size_t>(i)] = true;
  }
  if (auto c = impl_.completion->Commit(run_task_->ns,
                                        [&](const std::vector<uint32_t>& pieces) {
                                          return SyncPieceFiles(run_task_->dir, *cur, pieces, aside,
                                                                part_file_);
                                        });
      !c) {
    impl_.log.Warn("commit piece completion", {{"task", run_task_->id}, {"err", c.error()}});
    return;
  }
  std::error_code ec;
  fs::create_directories(core::JoinFilePath(impl_.data_dir, "resume"), ec);
  if (auto w = WriteAtomic(resume_path_, std::string_view(blob.data(), blob.size())); !w) {
    impl_.log.Warn("commit piece completion", {{"task", run_task_->id}, {"err", w.error()}});
  }
}

core::Result<void> TaskRun::ChooseFiles() {
  // The selection: stored differences from "every file at normal priority".
  selection_.assign(layout_.files.size(), {true, 1});
  {
    std::vector<bool> chosen = SelectionOf(torrent_options_, layout_.files.size());
    for (size_t i = 0; i < selection_.size(); ++i) {
      if (!chosen.empty()) selection_[i].first = chosen[i];
      if (layout_.files[i].padding) selection_[i].first = false;
    }
    if (torrent_options_) {
      for (const auto& [idx, prio] : torrent_options_->file_priorities) {
        if (idx >= 0 && static_cast<size_t>(idx) < selection_.size())
          selection_[static_cast<size_t>(idx)].second = std::clamp<int>(prio, 0, 3);
      }
    }
    std::vector<core::FileSelection> pending;
    {
      core::MutexLock lock(run_task_->mu);
      pending = std::exchange(run_task_->pending_selection, {});
    }
    ApplyPending(layout_, selection_, pending);
    if (std::none_of(selection_.begin(), selection_.end(), [](auto& e) { return e.first; })) {
      return FailTask(
          NewErr(core::ErrorKind::kInvalidInput, "open", false, {}, "no valid file selected"));
    }
  }
  return {};
}

// A selected payload file shorter than its recorded pieces (cut behind the daemon's back) loses
// the records from the piece that holds its end on: the library fetches them again, and the
// task, stopped before it did, no longer lists them as done. A link counts as no file, as the
// payload files are opened without following one.
core::Result<void> TaskRun::RevertShortFiles() {
  if (layout_.piece_len <= 0 || !impl_.completion->HasRecords(run_task_->ns)) return {};
  auto flags = impl_.completion->CompletedPieces(run_task_->ns, layout_.num_pieces);
  if (!flags) return FailTask(ClassifyIOErr(flags.error(), "open"));
  std::set<uint32_t> lost;
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    const FileEntry& f = layout_.files[i];
    if (f.padding || f.length <= 0 || !selection_[i].first) continue;
    const int64_t first = f.offset / layout_.piece_len;
    const int64_t end =
        std::min<int64_t>((f.offset + f.length + layout_.piece_len - 1) / layout_.piece_len,
                          static_cast<int64_t>(flags->size()));
    int64_t needed = 0;
    for (int64_t pi = end - 1; pi >= first; --pi) {
      if ((*flags)[static_cast<size_t>(pi)]) {
        needed = std::min(f.length, (pi + 1) * layout_.piece_len - f.offset);
        break;
      }
    }
    if (needed == 0) continue;
    const std::string path = core::JoinFilePath(job_.dir, f.rel);
    struct stat st {};
    int64_t size = 0;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) size = st.st_size;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return FailTask(ClassifyIOErr(platform::Errno("stat", path), "open"));
    }
    if (size >= needed) continue;
    LogTask(*reporter_, 4,
            "payload file shorter than its completed pieces: they will be downloaded again",
            {{"file", f.slash}, {"size", std::to_string(size)}});
    for (int64_t pi = (f.offset + size) / layout_.piece_len; pi < end; ++pi) {
      if ((*flags)[static_cast<size_t>(pi)]) lost.insert(static_cast<uint32_t>(pi));
    }
  }
  if (lost.empty()) return {};
  if (auto r = impl_.completion->MarkNotComplete(run_task_->ns, {lost.begin(), lost.end()}); !r)
    return FailTask(ClassifyIOErr(r.error(), "open"));
  return {};
}

void TaskRun::ApplyPriorities() {
  std::vector<lt::download_priority_t> prios(layout_.files.size(), lt::dont_download);
  core::MutexLock lock(run_task_->mu);
  for (size_t i = 0; i < prios.size(); ++i)
    prios[i] = LibPriority(run_task_->selection[i].first, run_task_->selection[i].second);
  handle_.prioritize_files(prios);
}

core::Result<void> TaskRun::CreateEmptyFiles() {
  std::error_code fec;
  // Empty selected files exist from the start: the library never writes them.
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    const FileEntry& f = layout_.files[i];
    if (f.padding || f.length != 0 || !selection_[i].first) continue;
    fs::path rel(f.rel);
    if (rel.has_parent_path()) {
      auto dirfd = security::SafeJoin(job_.dir, rel.parent_path().string());
      if (dirfd) fs::create_directories(*dirfd, fec);
    }
    auto fd = security::OpenBeneath(job_.dir, f.rel, O_WRONLY | O_CREAT, 0644);
    if (!fd) return FailTask(ClassifyIOErr(fd.error(), "open"));
  }
  return {};
}

void TaskRun::StartTransfer() {
  verifying_ = !plan_->fresh && !impl_.completion->HasRecords(run_task_->ns) &&
               DataExists(job_.dir, layout_);
  {
    core::MutexLock lock(run_task_->mu);
    // Selections that came while the files were being placed; one that would leave nothing
    // selected is passed over, as a running task refuses it.
    std::vector<std::pair<bool, int>> late = selection_;
    ApplyPending(layout_, late, std::exchange(run_task_->pending_selection, {}));
    if (std::any_of(late.begin(), late.end(), [](auto& e) { return e.first; })) selection_ = late;
    run_task_->layout = layout_;
    run_task_->selection = selection_;
    run_task_->file_done.assign(layout_.files.size(), 0);
  }
  if (verifying_) {
    LogTask(*reporter_, 0, "existing data found without completion records: verifying");
    handle_.force_recheck();
  }
  {
    int before = 0;
    {
      core::MutexLock lock(run_task_->mu);
      before = run_task_->prioritized;
    }
    ApplyPriorities();
    // The priorities reach the pieces on the library's disk thread: the torrent starts once they
    // did, so that its first handshake already asks.
    core::MutexLock lock(run_task_->mu);
    for (auto until = Clock::now() + std::chrono::seconds(10);
         run_task_->prioritized == before && !run_task_->fatal && !ctx_.IsDone() &&
         Clock::now() < until;) {
      run_task_->cv.WaitFor(lock, std::chrono::milliseconds(200));
    }
  }
  handle_.resume();
  for (const lt::tcp::endpoint& ep : source_->wanted.params->peers)
    handle_.connect_peer(ep, lt::peer_info::resume_data);
  AddExtraPeers(impl_.opts, handle_, hex_);

  last_tick_ = last_save_ = last_peers_ = Clock::now();
}

// What the task shows of the torrent, with its files when there are few enough.
core::TorrentStatus TaskRun::StatusOf(const lt::torrent_status& st,
                                      const std::vector<int64_t>& fprog,
                                      const std::vector<std::pair<bool, int>>& cur,
                                      int64_t uploaded, double ratio, int64_t pieces_done) const {
  core::TorrentStatus ts{.info_hash = hex_,
                         .name = layout_.name,
                         .peers = st.num_peers,
                         .seeds = st.num_seeds,
                         .uploaded = uploaded,
                         .upload_speed = static_cast<int64_t>(up_rate_),
                         .ratio = ratio,
                         .seeding = seeding_,
                         .pieces_done = pieces_done,
                         .pieces_total = layout_.num_pieces};
  if (layout_.files.size() <= kMaxStatusFiles) {
    for (size_t i = 0; i < layout_.files.size(); ++i) {
      const FileEntry& f = layout_.files[i];
      if (f.padding) continue;
      ts.files.push_back(
          core::TaskFile{.index = f.index,
                         .path = f.slash,
                         .size = f.length,
                         .downloaded = i < fprog.size() ? std::min(fprog[i], f.length) : 0,
                         .priority = cur[i].second,
                         .selected = cur[i].first});
    }
  }
  return ts;
}

// One look at the torrent: progress, the sequential window, the rates, the phase and seeding,
// what the task shows, peers again now and then, and the periodic commit.
void TaskRun::Update() {
  auto now = Clock::now();
  auto s2 = impl_.Settings();
  lt::torrent_status st = handle_.status(lt::torrent_handle::query_pieces);
  std::vector<int64_t> fprog;
  handle_.file_progress(fprog, lt::torrent_handle::piece_granularity);
  int64_t done_sel = 0;
  size_selected_ = 0;
  std::vector<std::pair<bool, int>> cur;
  {
    core::MutexLock lock(run_task_->mu);
    cur = run_task_->selection;
    for (size_t i = 0; i < layout_.files.size() && i < fprog.size(); ++i)
      run_task_->file_done[i] = fprog[i];
  }
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    if (!cur[i].first || layout_.files[i].padding) continue;
    done_sel += i < fprog.size() ? std::min(fprog[i], layout_.files[i].length) : 0;
    size_selected_ += layout_.files[i].length;
  }
  int64_t pieces_done = st.num_pieces;
  bool checking = st.state == lt::torrent_status::checking_files ||
                  st.state == lt::torrent_status::checking_resume_data;
  if (torrent_options_ && torrent_options_->sequential && layout_.piece_len > 0)
    SlideWindow(handle_, layout_, st, cur, window_);
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  int64_t run_up = st.total_payload_upload;
  if (elapsed > 0) {
    up_rate_ = 0.4 * static_cast<double>(run_up - last_up_) / elapsed + 0.6 * up_rate_;
    if (seeding_) seed_time_ += elapsed;
  }
  last_up_ = run_up;
  last_tick_ = now;
  int64_t uploaded = base_uploaded_ + run_up;
  state_.uploaded = uploaded;
  state_.downloaded = base_downloaded_ + st.total_payload_download;
  state_.seed_seconds = base_seed_seconds_ + static_cast<int64_t>(seed_time_);
  double ratio =
      static_cast<double>(uploaded) / static_cast<double>(std::max<int64_t>(size_selected_, 1));
  if (verifying_ && !checking) verifying_ = false;
  complete_ = !checking && done_sel == size_selected_;
  std::string text;
  if (!complete_) {
    if (verifying_ || checking) {
      text = "verifying";
    } else {
      if (seeding_) {
        seeding_ = false;
        impl_.seeds.Release(*run_task_);
      }
      text = "downloading";
    }
  } else {
    if (!state_.completed) {
      state_.completed = true;
      LogTask(*reporter_, 0, "selected files complete");
      last_save_ = Clock::time_point{};
    }
    SeedLimits lim = SeedLimitsOf(s2->torrent, torrent_options_);
    if (SeedingDone(lim, ratio, state_.seed_seconds)) {
      done_ = true;
    } else if (!seeding_) {
      if (impl_.seeds.Acquire(*run_task_, s2->torrent.max_active_seeds)) {
        seeding_ = true;
      } else {
        LogTask(*reporter_, 0, "maximum number of seeding torrents reached: not seeding");
        done_ = true;
      }
    }
    text = seeding_ ? "seeding" : phase_;
  }
  reporter_->Progress(done_sel, size_selected_);
  reporter_->Connections(st.num_peers);
  reporter_->Uploaded(uploaded, static_cast<int64_t>(up_rate_));
  reporter_->Torrent(StatusOf(st, fprog, cur, uploaded, ratio, pieces_done));
  if (text != phase_ && !text.empty()) {
    reporter_->Phase(text);
    phase_ = text;
  }
  AskTrackersAgain(st, !complete_ && !checking);
  if (now - last_peers_ >= std::chrono::seconds(10)) {
    last_peers_ = now;
    // A seed that came while nothing was wanted yet (priorities are applied on the library's
    // disk thread) was closed as seed to seed, and the library may not try it again.
    if (!complete_ && st.num_peers == 0) {
      for (const lt::tcp::endpoint& ep : source_->wanted.params->peers)
        handle_.connect_peer(ep, lt::peer_info::resume_data);
    }
    AddExtraPeers(impl_.opts, handle_, hex_);
  }
  auto interval = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(500),
      std::chrono::milliseconds(s2->downloads.state_save_interval_ms));
  if (now - last_save_ >= interval) {
    last_save_ = now;
    Commit(false);
    SaveState();
  }
}

void TaskRun::AskTrackersAgain(const lt::torrent_status& st, bool wanting) {
  if (!wanting || st.num_peers > 0 || st.connect_candidates > 0) {
    // A peer, or one to dial: the next time none is left waits the first gap again.
    if (st.num_peers > 0) ask_gap_ = kAskAgainFirst;
    next_ask_.reset();
    return;
  }
  auto now = Clock::now();
  if (!next_ask_) {
    next_ask_ = now + ask_gap_;
    return;
  }
  if (now < *next_ask_) return;
  handle_.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
  LogTask(*reporter_, 0, "no peer left to try: asking the trackers again");
  ask_gap_ = std::min<Clock::duration>(ask_gap_ * 2, kAskAgainMax);
  next_ask_ = now + ask_gap_;
}

std::vector<std::string> TaskRun::ResultFiles() {
  std::vector<std::string> files;
  core::MutexLock lock(run_task_->mu);
  for (size_t i = 0; i < layout_.files.size(); ++i) {
    if (layout_.files[i].padding || !run_task_->selection[i].first) continue;
    files.push_back(core::JoinFilePath(job_.dir, layout_.files[i].rel));
  }
  return files;
}

core::JobResult TaskRun::Finish() {
  Commit(true);
  SaveState();
  return MakeResult(false, ResultFiles(), size_selected_);
}

core::Result<core::JobResult> TaskRun::Transfer() {
  Update();
  while (true) {
    if (auto f = run_task_->FatalNow()) {
      SaveState();
      return FailTask(f);
    }
    if (done_) return Finish();
    bool changed = false;
    {
      core::MutexLock lock(run_task_->mu);
      run_task_->cv.WaitFor(
          lock, kTick, [&]() REQUIRES(run_task_->mu) {  // the wait runs its check under the lock
            return run_task_->selection_changed || run_task_->fatal || run_task_->finished ||
                   run_task_->cancelled;
          });
      changed = run_task_->selection_changed;
      run_task_->selection_changed = false;
      run_task_->finished = false;
    }
    if (changed) ApplyPriorities();
    if (impl_.Gone(handle_)) {
      SaveState();
      return core::Fail(ClosedErr(ctx_));
    }
    if (ctx_.IsDone()) {
      Update();
      Commit(true);
      SaveState();
      if (complete_) return MakeResult(false, ResultFiles(), size_selected_);
      return core::Fail(ctx_.Err());
    }
    Update();
  }
}
}  // namespace dovrik::torrent
