// The engine's downloader over the torrent service, with the file lists and selections of
// running and stopped tasks.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/chars.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/redacting_handler.h"
#include "protocol/torrent/internal/service_impl.h"
#include "protocol/torrent/internal/torrent_file.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

// Finds the torrent file by the path in the task's meta, then by StoredTorrentPath for the task
// id. Callers must keep three results apart: an error, an empty optional when there is no file,
// and a filled view.
core::Result<std::optional<Service::Impl::StoredView>> Service::Impl::Stored(
    const core::Task& task) {
  std::string path;
  if (auto it = task.meta.find(core::meta::kTorrentFile); it != task.meta.end()) path = it->second;
  if (path.empty()) {
    if (auto own = StoredTorrentPath(data_dir, task.id)) path = *own;
  }
  if (path.empty() || !fs::exists(path)) return std::optional<StoredView>();
  auto meta = metas.Load(path, Settings()->security.max_filename_length);
  if (!meta) return core::Fail(meta.error());
  const std::optional<Layout>& lay = meta->lay;
  // Both layouts start out equal, and only recorded may be moved to another root below. The
  // namespace joins the task id with the info hash, so records kept for a different torrent under
  // the same id are not picked up.
  StoredView v{
      .natural = *lay, .recorded = *lay, .ns = task.id + "/" + core::HexLower(meta->info_hash)};
  auto root = completion->Root(v.ns);
  if (!root) {
    return core::Fail(core::Error(NewErr(core::ErrorKind::kIO, "open", false, root.error(),
                                         "cannot read the torrent payload record")));
  }
  if (root->has_value()) v.recorded = lay->WithRoot(**root);
  // Either a recorded root or piece records count as a sign of written payload; TaskOutputs lists
  // nothing while this is false.
  v.wrote = root->has_value() || completion->HasRecords(v.ns);
  return std::optional<StoredView>(std::move(v));
}

// Decodes a torrent file once per state of that file. The key holds size and modification time
// beside the path, so a rewritten file misses the cache, and max_len, because BuildLayout's result
// depends on it.
core::Result<MetaCache::Meta> MetaCache::Load(const std::string& path, int64_t max_len) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  // The time is folded into nanoseconds: 2 s and 5 ns become 2'000'000'005.
  Key key{.path = path,
          .size = st.st_size,
          .mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          .max_len = max_len};
  {
    // The lock covers the lookup alone; reading and decoding run without it, so a slow file does
    // not hold up other callers. Two threads may therefore decode the same file at once.
    core::MutexLock lock(mu_);
    if (auto it = metas_.find(key); it != metas_.end()) return it->second;
  }
  auto bytes = ReadTorrentFile(path);
  if (!bytes) return core::Fail(bytes.error());
  auto meta = DecodeTorrent(*bytes);
  if (!meta) return core::Fail(meta.error());
  auto lay = BuildLayout(&meta->info, max_len, meta->info_hash);
  if (!lay) return core::Fail(core::Error(ClassifyLayoutErr(lay.error(), "open")));
  Meta out{.lay = std::move(*lay), .info_hash = meta->info_hash};
  core::MutexLock lock(mu_);
  // Another thread may have added the key meanwhile. Inserting again would queue it twice in
  // order_, and the queue would no longer match the map.
  if (!metas_.contains(key)) {
    // Eviction goes by age of insertion, not by last use: with 16 entries held, the next new key
    // drops the front of order_.
    while (metas_.size() >= 16 && !order_.empty()) {
      metas_.erase(order_.front());
      order_.pop_front();
    }
    metas_.emplace(key, out);
    order_.push_back(key);
  }
  return out;
}

// Completed bytes per file of a task that is not running, from its piece records: a piece
// counts for every file it overlaps. A completed task's selected files count whole.
std::vector<int64_t> Service::Impl::StoredProgress(const core::Task& task, const StoredView& v,
                                                   const std::vector<std::pair<bool, int>>& sel) {
  // The result is indexed like recorded.files, padding included, and sel has to use the same
  // indexes.
  const Layout& lay = v.recorded;
  std::vector<int64_t> done(lay.files.size(), 0);
  auto flags = completion->CompletedPieces(v.ns, lay.num_pieces);
  // A failed read is logged and not returned: selected files of a completed task still count
  // whole, and the rest report zero.
  if (!flags) log.Debug("read piece completion", {{"task", task.id}, {"err", flags.error()}});
  for (size_t i = 0; i < lay.files.size(); ++i) {
    const FileEntry& f = lay.files[i];
    if (task.status == core::Status::kCompleted && i < sel.size() && sel[i].first) {
      done[i] = f.length;
      continue;
    }
    // The piece length is a divisor just below, so zero must not get past here; an empty file has
    // no bytes to count.
    if (!flags || lay.piece_len <= 0 || f.length <= 0) continue;
    const int64_t first = f.offset / lay.piece_len;
    // With pieces of 100 bytes, a file at offset 150 of length 200 spans pieces 1 to 3, since 349
    // / 100 is 3. If all three are complete, the clipping below adds 50, 100 and 50 bytes, which
    // makes 200.
    const int64_t last = (f.offset + f.length - 1) / lay.piece_len;
    for (int64_t pi = first; pi <= last && pi < static_cast<int64_t>(flags->size()); ++pi) {
      if (!(*flags)[static_cast<size_t>(pi)]) continue;
      int64_t from = std::max(f.offset, pi * lay.piece_len);
      int64_t to = std::min(f.offset + f.length, (pi + 1) * lay.piece_len);
      done[i] += to - from;
    }
  }
  return done;
}

namespace {

using Selection = std::vector<std::pair<bool, int>>;

// Turns the stored options into one pair per layout file: chosen or not, and priority. An empty
// answer from SelectionOf means that every file but padding is chosen.
Selection PersistedSelection(const Layout& lay, const core::TorrentOptions* opts) {
  Selection sel(lay.files.size(), {false, 1});
  std::vector<bool> chosen = SelectionOf(opts, lay.files.size());
  for (size_t i = 0; i < sel.size(); ++i)
    sel[i].first = !lay.files[i].padding && (chosen.empty() || chosen[i]);
  if (opts) {
    for (const auto& [idx, prio] : opts->file_priorities) {
      // Indexes outside the layout are skipped rather than refused, and priorities are forced into
      // 0 to 3, so a stored 7 reads as 3.
      if (idx >= 0 && static_cast<size_t>(idx) < sel.size())
        sel[static_cast<size_t>(idx)].second = std::clamp<int>(prio, 0, 3);
    }
  }
  // A stored choice that leaves nothing selected, for instance one naming only padding files,
  // falls back to all real files.
  if (std::none_of(sel.begin(), sel.end(), [](auto& e) { return e.first; })) {
    for (size_t i = 0; i < sel.size(); ++i) sel[i].first = !lay.files[i].padding;
  }
  return sel;
}

// Checks the whole batch before touching anything and works on its own copy of sel, so a refused
// batch leaves the caller's selection as it was.
core::Result<Selection> ApplyChanges(const Layout& lay, Selection sel,
                                     const std::vector<core::FileSelection>& changes) {
  const int64_t n = static_cast<int64_t>(lay.files.size());
  for (const auto& c : changes) {
    if (c.index < 0 || c.index >= n) {
      return core::Fail(
          core::InvalidError("files", "file index {} out of range [0,{})", c.index, n));
    }
    // Selecting a padding file is an error, but deselecting one is accepted and then skipped in
    // the second loop, as padding is never selected.
    if (c.selected && lay.files[static_cast<size_t>(c.index)].padding) {
      return core::Fail(core::InvalidError("files", "file {} is a padding file", c.index));
    }
  }
  // Changes apply in order, so the last one for an index decides. A change without a priority
  // keeps the earlier priority.
  for (const auto& c : changes) {
    auto& e = sel[static_cast<size_t>(c.index)];
    if (lay.files[static_cast<size_t>(c.index)].padding) continue;
    e.first = c.selected;
    if (c.priority) e.second = std::clamp<int>(*c.priority, 0, 3);
  }
  // Tested after the whole batch, so a batch may deselect the only chosen file first and select
  // another one later.
  if (std::none_of(sel.begin(), sel.end(), [](auto& e) { return e.first; })) {
    return core::Fail(core::InvalidError("files", "at least one file must stay selected"));
  }
  return sel;
}

// Kept as differences from the default: absent lists mean "all selected" and "priority 1".
void StoreSelection(core::Task& task, const Layout& lay, const Selection& sel) {
  // Starts from the present options so that settings other than the two lists survive.
  core::TorrentOptions opts = task.options.torrent.value_or(core::TorrentOptions{});
  opts.selected_files.clear();
  opts.file_priorities.clear();
  bool all = true;
  for (size_t i = 0; i < sel.size(); ++i) {
    if (lay.files[i].padding) continue;
    if (sel[i].first) {
      // With three files, file 1 deselected and file 2 at priority 3, the lists become {0, 2} and
      // {2: 3}.
      opts.selected_files.push_back(static_cast<int64_t>(i));
    } else {
      all = false;
    }
    if (sel[i].second != 1) opts.file_priorities[static_cast<int64_t>(i)] = sel[i].second;
  }
  // An empty list is what PersistedSelection reads back as all selected. Padding files were
  // skipped above, so they do not make the choice look partial.
  if (all) opts.selected_files.clear();
  task.options.torrent = opts;
  if (task.torrent && !task.torrent->files.empty()) {
    // The change goes into a new status object that replaces the pointer, so holders of the
    // earlier one see no change.
    auto status = std::make_shared<core::TorrentStatus>(*task.torrent);
    for (core::TaskFile& f : status->files) {
      if (f.index >= 0 && static_cast<size_t>(f.index) < sel.size()) {
        f.selected = sel[static_cast<size_t>(f.index)].first;
        f.priority = sel[static_cast<size_t>(f.index)].second;
      }
    }
    task.torrent = status;
  }
}

// Padding files are left out, so a position in the result can differ from the file's index;
// callers must use the index field. When sel is given it must cover every layout file, because it
// is read without a bounds check, whereas a short done is tolerated.
std::vector<core::TaskFile> FilesOf(const Layout& lay, const Selection* sel,
                                    const std::vector<int64_t>* done) {
  std::vector<core::TaskFile> out;
  for (size_t i = 0; i < lay.files.size(); ++i) {
    const FileEntry& f = lay.files[i];
    if (f.padding) continue;
    core::TaskFile tf{.index = f.index, .path = f.slash, .size = f.length};
    if (sel) {
      tf.selected = (*sel)[i].first;
      tf.priority = (*sel)[i].second;
    } else {
      tf.priority = 1;
    }
    // Capped so that a file does not report more bytes than its length.
    if (done && i < done->size()) tf.downloaded = std::min((*done)[i], f.length);
    out.push_back(std::move(tf));
  }
  return out;
}

// Holds the service weakly, so a downloader does not keep it alive. Methods that need it lock the
// pointer for the length of the call and fail with ServiceClosed once it is gone; CanHandle
// answers false instead. File queries prefer the live state of a running task, guarded by that
// run's mutex, and otherwise use Stored.
class TorrentDownloader final : public core::Downloader,
                                public core::FileSelector,
                                public core::OutputLister {
 public:
  explicit TorrentDownloader(std::weak_ptr<Service::Impl> impl) : impl_(std::move(impl)) {}
  // A recorded torrent file settles the matter unless the task has another kind. Without one, a
  // task of no kind is judged by its URL, while a torrent task may also have any HTTP URL or a
  // torrent file stored under its id.
  bool CanHandle(const core::Task& task) const override {
    if (auto it = task.meta.find(core::meta::kTorrentFile);
        it != task.meta.end() && !it->second.empty())
      return task.kind == core::Kind::kNone || task.kind == core::Kind::kTorrent;
    if (task.kind == core::Kind::kNone) return IsMagnet(task.url) || IsTorrentURL(task.url);
    if (task.kind != core::Kind::kTorrent) return false;
    if (IsMagnet(task.url) || IsHTTPURL(task.url)) return true;
    auto impl = impl_.lock();
    if (!impl) return false;
    auto own = StoredTorrentPath(impl->data_dir, task.id);
    return own && fs::exists(*own);
  }
  std::string Name() const override { return "torrent"; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& req) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("probe")));
    return impl->ProbeGuarded(ctx, env, req);
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("connect")));
    auto res = impl->Run(ctx, job);
    // Errors pass through RedactErr before they leave the service.
    if (!res) return core::Fail(RedactErr(res.error()));
    return res;
  }

  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context& ctx,
                                                      const core::Task& task) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (auto t = impl->registry.Running(task.id)) {
      // FilesOf builds its copies while the lock is held, so the result does not refer to the
      // run's state. A run without a layout falls through to the stored file.
      core::MutexLock lock(t->mu);
      if (t->layout) return FilesOf(*t->layout, &t->selection, &t->file_done);
    }
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto stored = impl->Stored(task);
    if (!stored) return core::Fail(stored.error());
    if (*stored) {
      const core::TorrentOptions* opts = task.options.torrent ? &*task.options.torrent : nullptr;
      // The selection is made over natural but applied by index to recorded, which works only
      // while both list the same files in the same order.
      Selection sel = PersistedSelection((*stored)->natural, opts);
      std::vector<int64_t> done = impl->StoredProgress(task, **stored, sel);
      return FilesOf((*stored)->recorded, &sel, &done);
    }
    if (task.torrent) return task.torrent->files;
    return std::vector<core::TaskFile>{};
  }

  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::Context& ctx,
                                                        const core::Task& task) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (auto t = impl->registry.Running(task.id)) {
      core::MutexLock lock(t->mu);
      // Unlike TaskFiles, a run without a layout ends the search here with an empty list.
      if (!t->layout) return std::vector<core::TaskFile>{};
      return FilesOf(*t->layout, nullptr, nullptr);
    }
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto stored = impl->Stored(task);
    if (!stored) return core::Fail(stored.error());
    if (!*stored || !(*stored)->wrote) return std::vector<core::TaskFile>{};
    return FilesOf((*stored)->recorded, nullptr, nullptr);
  }

  // Changes the selection of a task in any state: queued if the run has no layout yet, applied to
  // the live selection if it has, or worked out from the stored file. Except when queued, the
  // result is also written into the task through a const_cast, so the task passed in must not be a
  // const object.
  core::Result<void> SetTaskFiles(const core::Context& ctx, const core::Task& task,
                                  const std::vector<core::FileSelection>& changes) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    std::optional<Layout> lay;
    Selection sel;
    auto running = impl->registry.Running(task.id);
    if (running) {
      core::MutexLock lock(running->mu);
      if (running->layout) {
        lay = *running->layout;
        sel = running->selection;
      } else {
        // The run does not know the files yet: it applies these once it does.
        for (const auto& c : changes) {
          if (c.index < 0)
            return core::Fail(core::InvalidError("files", "invalid file index {}", c.index));
        }
        running->pending_selection.insert(running->pending_selection.end(), changes.begin(),
                                          changes.end());
        return {};
      }
    }
    if (!lay) {
      auto stored = impl->Stored(task);
      if (!stored) return core::Fail(stored.error());
      if (!*stored) {
        return core::Fail(
            core::Wrapf(core::ErrInvalidState, "the torrent metadata is not known yet"));
      }
      lay = (*stored)->recorded;
      sel = PersistedSelection((*stored)->natural,
                               task.options.torrent ? &*task.options.torrent : nullptr);
    }
    auto next = ApplyChanges(*lay, sel, changes);
    if (!next) return core::Fail(next.error());
    if (running) {
      core::MutexLock lock(running->mu);
      // Indexes have meaning only for a selection of the same length, so one of another size is
      // left alone.
      if (running->selection.size() == next->size()) {
        running->selection = *next;
        // The flag is set under the mutex before the notification, so a woken waiter finds the new
        // selection and the flag together.
        running->selection_changed = true;
        running->cv.NotifyAll();
      }
    }
    // The engine hands over its own copy of the task and keeps the selection written into it.
    StoreSelection(const_cast<core::Task&>(task), *lay, *next);
    return {};
  }

 private:
  std::weak_ptr<Service::Impl> impl_;
};

}  // namespace
std::shared_ptr<core::Downloader> NewDownloader(std::weak_ptr<Service::Impl> impl) {
  return std::make_shared<TorrentDownloader>(std::move(impl));
}

}  // namespace dovrik::torrent
