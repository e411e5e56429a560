// Watched folders: torrent files and link lists dropped into a folder become downloads once each.
// A file is taken once its size and modification time stayed the same for two seconds; change
// notifications make that prompt, the 500 ms check and the 30 s rescans make it sure. Imported
// files stay in place (remembered by their SHA-256) or move to "processed"; files that cannot be
// imported move to "failed" beside a report.
//
// All the watcher's state belongs to its one thread; the settings arrive as a flag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <openssl/sha.h>

#include "automation/internal/extract_sets.h"
#include "automation/internal/persist.h"
#include "automation/internal/rename_template.h"
#include "automation/internal/task_paths.h"
#include "automation/internal/watched_folders.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "platform/dir_watcher.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "segfile/move.h"

namespace dovrik::automation {
namespace {

// Limits the files waiting to become stable, over all folders together.
constexpr size_t kMaxCandidates = 10'000;
constexpr size_t kMaxListed = 10'000;
// Applies to each folder's set of digests separately.
constexpr size_t kMaxSeen = 5000;
// Also the longest single wait in Run, so a settings change or a cancelled context is noticed
// within about half a second while the loop is idle.
constexpr std::chrono::milliseconds kPoll(500);
constexpr std::chrono::seconds kStable(2);
constexpr std::chrono::seconds kRescan(30);
constexpr std::string_view kSeenKey = "automation.watch.seen.";

using Steady = std::chrono::steady_clock;

bool Eligible(std::string_view path) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name.front() == '.') return false;
  // Only the last extension counts: "list.txt.part" yields ".part" and is refused, while
  // "LIST.TXT" is lowered to ".txt" and accepted.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::string_view kExts[] = {".txt", ".csv",      ".json",  ".html",
                                               ".htm", ".metalink", ".meta4", ".torrent"};
  const std::string ext = core::AsciiLower(name.substr(dot));
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

std::string BaseName(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// An empty result means the path is gone or is not a regular file; lstat makes a symbolic link
// count as not regular.
std::optional<FileSig> RegularSig(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SigOf(path);
}

std::string HexSHA256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  // Two digits for each byte, zero-padded (10 becomes "0a"), so a digest has 64 characters and
  // works as a stable key.
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Reads at most limit bytes of a regular file, never through a link at its end: opened with
// O_NOFOLLOW and checked with fstat, so the file read is the one examined. ENOENT keeps its errno.
core::Result<std::string> ReadBounded(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat below then
  // rejects it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(platform::Errno("open", path));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) return core::Fail(platform::Errno("read", path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the string can pass the limit by at most one 65536-byte buffer
    // before the read is given up. A file of exactly limit bytes is accepted. The count is of
    // bytes really read, which also covers a file that grows meanwhile.
    if (static_cast<int64_t>(data.size()) > limit) {
      return core::Fail(core::Errorf("larger than {} bytes", limit));
    }
  }
  return data;
}

// A request's own folder under the watched folder's base, never outside it.
std::string ItemDir(const std::string& base, std::string_view item, const std::string& fallback) {
  std::string_view dir = core::TrimSpace(item);
  // The fallback is returned as it is, without a check against base. It also serves when base is
  // empty or relative, because then there is nothing to confine the item to.
  if (dir.empty() || base.empty() || !core::IsAbsFilePath(base)) return fallback;
  if (!core::IsAbsFilePath(dir)) {
    auto joined = security::SafeJoin(base, dir);
    return joined ? *joined : fallback;
  }
  // The path is cleaned before the comparison, and the cleaned form is what the caller gets, so
  // the folder used is the one that was tested.
  std::string clean = core::CleanFilePath(dir);
  return security::IsWithin(base, clean) ? clean : fallback;
}

// A path enters cands_ through touch and leaves it in check once it is stable. After process it
// has been moved to a subfolder, or it stays in place with its signature in ignored_, which keeps
// later scans from reading it again. seen_ holds the digests that survive a restart.
class WatchedFolders::FolderWatcher {
 public:
  FolderWatcher(Shared& s, std::atomic<bool>& reconf) : s_(s), reconf_(reconf) {}

  void Run(const core::Context& ctx) {
    if (s_.opts.watch_notifications) {
      auto w = platform::DirWatcher::New();
      if (w) {
        fsw_ = std::move(*w);
      } else {
        s_.log.Warn("automation: file system notifications unavailable, using periodic rescans",
                    {TextAttr("error", w.error().Message())});
      }
    }
    // A zero or negative option selects the default interval.
    const core::Duration rescan = s_.opts.watch_rescan > core::Duration::zero()
                                      ? s_.opts.watch_rescan
                                      : core::Duration(kRescan);
    apply();
    Steady::time_point next_poll = Steady::now() + kPoll;
    Steady::time_point next_rescan = Steady::now() + rescan;
    while (!ctx.IsDone()) {
      // The flag is cleared before apply reads the settings. A change that arrives during apply
      // sets it again and gets its own pass; clearing it afterwards could lose that change.
      if (reconf_.exchange(false)) apply();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(next_poll, next_rescan) - Steady::now());
      // With the next check 120 ms away and the rescan 4 s away, the wait is 120 ms. After a slow
      // import the difference is negative and becomes 0, so the overdue work runs at once.
      wait = std::clamp(wait, std::chrono::milliseconds(0), kPoll);
      if (fsw_) {
        auto events = fsw_->Wait(wait);
        if (!events) {
          s_.log.Warn("automation: folder watch error",
                      {TextAttr("error", events.error().Message())});
        } else {
          for (const std::string& path : *events) {
            // Only files directly inside a watched folder match, since the lookup uses the parent
            // path as text.
            auto it = watched_.find(platform::ParentDir(path));
            if (it != watched_.end()) touch(path, it->second);
          }
        }
      } else {
        ctx.WaitUntil(Steady::now() + wait);
      }
      if (ctx.IsDone()) break;
      const Steady::time_point now = Steady::now();
      if (now >= next_rescan) {
        ScanAll();
        next_rescan = now + rescan;
      }
      if (now >= next_poll) {
        check(ctx);
        // Counted from the end of the check, so an import that takes several seconds is not
        // followed by a burst of overdue checks.
        next_poll = Steady::now() + kPoll;
      }
    }
  }

 private:
  struct Candidate {
    std::string folder_id;
    FileSig sig;
    // Start of the period in which sig has stayed the same; each change of sig restarts it.
    Steady::time_point since;
  };

  // Brings the state in line with the current settings: entries of folders that are gone or have
  // another path are dropped first, then ScanAll adds watches for the new ones. Candidates of
  // unchanged folders keep the waiting time they have already gathered.
  void apply() {
    std::map<std::string, core::WatchFolder> next;
    for (core::WatchFolder f : s_.snapshot()->settings.automation.folder_watch) {
      // A disabled folder is left out like a deleted one, so its watch and its candidates go too.
      // If an id occurs twice, the later entry wins.
      if (!f.enabled || f.id.empty() || !core::IsAbsFilePath(f.path)) continue;
      f.path = core::CleanFilePath(f.path);
      next[f.id] = f;
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
      auto f = next.find(it->second);
      // A folder that keeps its id but gets a new path loses the old watch here; ScanAll then adds
      // the new path.
      if (f == next.end() || f->second.path != it->first) {
        if (fsw_) fsw_->Remove(it->first);
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = cands_.begin(); it != cands_.end();) {
      auto f = next.find(it->second.folder_id);
      if (f == next.end() || platform::ParentDir(it->first) != f->second.path) {
        it = cands_.erase(it);
      } else {
        ++it;
      }
    }
    // Drops only the copy in memory. The stored digests remain, and SeenSet loads them again if
    // the folder returns.
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = next.contains(it->first) ? std::next(it) : seen_.erase(it);
    }
    folders_ = std::move(next);
    ScanAll();
  }

  void ScanAll() {
    for (const auto& [id, f] : folders_) {
      if (!watched_.contains(f.path)) {
        struct stat st;
        // stat follows links, so the folder itself may be a link to a directory. A folder that
        // does not exist yet is passed over and tried again at each rescan.
        if (::stat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (fsw_) {
          if (auto r = fsw_->Add(f.path); !r) {
            s_.log.Warn("automation: cannot watch folder",
                        {TextAttr("folder", id), TextAttr("error", r.error().Message())});
          }
        }
        // Recorded even if Add failed: the folder is then served by the rescans, and the warning
        // is not repeated at each of them.
        watched_[f.path] = id;
        s_.log.Info("automation: watching folder",
                    {TextAttr("folder", id), TextAttr("path", f.path)});
      }
      std::vector<std::string> names;
      std::error_code ec;
      // Not recursive, so the files in "processed" and "failed" are not picked up again.
      for (const auto& e : std::filesystem::directory_iterator(f.path, ec)) {
        names.push_back(e.path().filename());
      }
      // Skips the cleanup below as well; an empty listing would make it forget the ignored files
      // of a folder that merely could not be opened.
      if (ec) continue;
      std::sort(names.begin(), names.end());
      // Cut after sorting, so the choice does not depend on directory order: with 10,003 names,
      // the last three by name wait until others leave.
      if (names.size() > kMaxListed) names.resize(kMaxListed);
      std::set<std::string> listed;
      for (const std::string& name : names) {
        const std::string path = f.path + "/" + name;
        listed.insert(path);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) touch(path, id);
      }
      // Forgets ignored files that are no longer listed in this folder; entries of other folders
      // are left alone.
      for (auto it = ignored_.begin(); it != ignored_.end();) {
        bool here = platform::ParentDir(it->first) == f.path;
        it = here && !listed.contains(it->first) ? ignored_.erase(it) : std::next(it);
      }
    }
  }

  // Common entry for notifications and scans. It only records a file; the import starts from
  // check.
  void touch(const std::string& path, const std::string& folder_id) {
    if (!Eligible(path)) return;
    std::optional<FileSig> sig = RegularSig(path);
    if (!sig) {
      cands_.erase(path);
      return;
    }
    if (auto it = ignored_.find(path); it != ignored_.end()) {
      // The same signature means that this version was already dealt with. A changed file loses
      // its entry and becomes a candidate again.
      if (it->second == *sig) return;
      ignored_.erase(it);
    }
    if (auto it = cands_.find(path); it != cands_.end()) {
      // The waiting time restarts only if the signature differs, so repeated notifications for an
      // unchanged file do not delay it.
      if (it->second.sig != *sig) it->second = {folder_id, *sig, Steady::now()};
      return;
    }
    // Nothing is recorded about the file turned away, so a later scan offers it again once there
    // is room.
    if (cands_.size() >= kMaxCandidates) return;
    cands_[path] = {folder_id, *sig, Steady::now()};
  }

  void check(const core::Context& ctx) {
    const Steady::time_point now = Steady::now();
    std::vector<std::pair<std::string, Candidate>> due;
    for (auto it = cands_.begin(); it != cands_.end() && !ctx.IsDone();) {
      std::optional<FileSig> sig = RegularSig(it->first);
      if (!sig) {
        it = cands_.erase(it);
      } else if (*sig != it->second.sig) {
        it->second.sig = *sig;
        it->second.since = now;
        // A file last seen to change at 0.3 s becomes due at the first check from 2.3 s on.
        ++it;
      } else if (now - it->second.since >= kStable) {
        due.emplace_back(it->first, it->second);
        // Removed before the import, so a later change to the file makes a fresh candidate instead
        // of altering the one in progress.
        it = cands_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [path, cand] : due) {
      // On shutdown the remaining due files stay untouched in their folder, where the scan of the
      // next start finds them.
      if (ctx.IsDone()) return;
      auto f = folders_.find(cand.folder_id);
      if (f != folders_.end()) process(ctx, path, cand.sig, f->second);
    }
  }

  void process(const core::Context& ctx, const std::string& path, const FileSig& sig,
               const core::WatchFolder& folder) {
    const std::string lang = s_.lang();
    // Refuses a large file without reading it; ReadBounded applies the limit again because the
    // file may have grown since sig was taken.
    if (sig.size > kWatchMaxBytes) {
      return fail(path, sig, tr(lang, "watch.tooLarge", FormatBytes(lang, kWatchMaxBytes)), folder);
    }
    auto data = ReadBounded(path, kWatchMaxBytes);
    if (!data) {
      // The file was taken away after the check, so there is nothing to move or report.
      if (platform::ErrnoOf(data.error()) == ENOENT) return;
      return fail(path, sig, data.error().Message(), folder);
    }
    const std::string digest = HexSHA256(*data);
    // Compares content, not names: a renamed copy in the same folder is skipped, while another
    // folder has its own set. Ignoring the path with its signature saves hashing it again at each
    // scan.
    if (SeenSet(folder.id).contains(digest)) {
      ignored_[path] = sig;
      return;
    }
    auto req = batch(ctx, path, *data, folder, lang);
    if (!req) return fail(path, sig, req.error().Message(), folder);
    auto added = s_.manager->Tasks().AddTasks(ctx, *req);
    core::Error err = added ? core::Error() : added.error();
    // A call that succeeds can still have imported nothing. Three items with three errors count as
    // a failure, reported with the first error; one added and two errors count as an import, and
    // the errors appear only as a number in the log.
    if (added && added->tasks.empty() && added->skipped.empty() && !added->errors.empty()) {
      err = core::Error::New(added->errors.front().error);
    }
    if (err) {
      // An error during shutdown may come from the cancellation itself, so the file is neither
      // moved to "failed" nor marked and can be tried at the next start.
      if (ctx.IsDone()) return;
      return fail(path, sig, err.Message(), folder);
    }
    s_.log.Info("automation: watched file imported",
                {TextAttr("folder", folder.id), TextAttr("file", BaseName(path)),
                 core::Attr("added", core::Value(static_cast<int64_t>(added->tasks.size()))),
                 core::Attr("skipped", core::Value(static_cast<int64_t>(added->skipped.size()))),
                 core::Attr("errors", core::Value(static_cast<int64_t>(added->errors.size())))});
    if (folder.move_to_processed) {
      auto moved = MoveInto(folder.path, "processed", path);
      // A moved file is not marked as seen, so dropping the same content again goes through
      // AddTasks once more. If the move fails, the file is remembered like one that is meant to
      // stay, otherwise it would be imported again.
      if (moved) return;
      s_.log.Warn("automation: cannot move the imported file",
                  {TextAttr("folder", folder.id), TextAttr("error", moved.error().Message())});
    }
    MarkSeen(folder.id, digest);
    ignored_[path] = sig;
  }

  core::Result<core::BatchAddRequest> batch(const core::Context& ctx, const std::string& path,
                                            const std::string& data,
                                            const core::WatchFolder& folder,
                                            const std::string& lang) {
    const std::string base = BaseName(path);
    // The dot is certain to exist, because touch lets only names accepted by Eligible become
    // candidates.
    const std::string ext = core::AsciiLower(base.substr(base.rfind('.')));
    std::vector<core::AddRequest> items;
    if (ext == ".torrent") {
      items.push_back(core::AddRequest{.kind = core::Kind::kTorrent,
                                       .torrent_file = core::Bytes(data.begin(), data.end())});
    } else {
      if (!s_.opts.parse_links) return core::Fail(core::Error::New(tr(lang, "watch.noParser")));
      auto parsed = s_.opts.parse_links(ctx, base, core::Bytes(data.begin(), data.end()));
      if (!parsed) return core::Fail(parsed.error());
      items = std::move(*parsed);
    }
    if (items.empty()) return core::Fail(core::Error::New(tr(lang, "watch.noLinks")));
    const std::string root =
        folder.dir.empty() ? s_.snapshot()->settings.downloads.default_dir : folder.dir;
    for (core::AddRequest& r : items) {
      r.source = "watch";
      if (r.queue_id.empty()) r.queue_id = folder.queue_id;
      // root only limits where an item's own folder may lie. The fallback is folder.dir, so with
      // no folder configured a request without a usable folder keeps an empty dir rather than the
      // default one.
      r.dir = ItemDir(root, r.dir, folder.dir);
    }
    core::BatchAddRequest req{.items = std::move(items), .dedupe = "skip"};
    // Counts req.items because items has been moved from. A single download gets no group.
    if (req.items.size() >= 2) req.group_name = SplitName(base).first;
    return req;
  }

  void fail(const std::string& path, const FileSig& sig, const std::string& message,
            const core::WatchFolder& folder) {
    // Redacted once, and the result goes to both the log and the report on disk.
    const std::string text = security::RedactString(message);
    s_.log.Warn(
        "automation: watched file not imported",
        {TextAttr("folder", folder.id), TextAttr("file", BaseName(path)), TextAttr("error", text)});
    auto moved = MoveInto(folder.path, "failed", path);
    if (!moved) {
      s_.log.Warn("automation: cannot move the failed file",
                  {TextAttr("folder", folder.id), TextAttr("error", moved.error().Message())});
      // Without the move the file stays in the watched folder; ignoring this signature stops it
      // from failing again at each scan until it changes. No report is written in this case.
      ignored_[path] = sig;
      return;
    }
    // Named after the moved file, so a target "failed/a.txt" gets "failed/a.txt.error.txt".
    if (auto r = platform::WriteFileAtomic(*moved + ".error.txt",
                                           tr(s_.lang(), "watch.failed", text), 0644);
        !r) {
      s_.log.Warn("automation: cannot write the error report",
                  {TextAttr("folder", folder.id), TextAttr("error", r.error().Message())});
    }
  }

  // Renamed without replacing: a file that took the free name meanwhile makes the move fail.
  core::Result<std::string> MoveInto(const std::string& folder, const std::string& sub,
                                     const std::string& path) {
    // A subfolder of the watched folder, so the move is normally a rename within one file system.
    const std::string dir = folder + "/" + sub;
    if (auto r = platform::MakeDirs(dir, 0755); !r) return core::Fail(r.error());
    auto target = UniquePath(dir, BaseName(path));
    if (!target) return target;
    if (auto r = segfile::RenameNoReplace(path, *target); !r) return core::Fail(r.error());
    return target;
  }

  // Loaded at first use and then kept, even when empty, so the store is not read for each file.
  // The reference points into seen_ and is valid until apply drops the folder.
  std::map<std::string, int64_t>& SeenSet(const std::string& folder_id) {
    auto it = seen_.find(folder_id);
    if (it != seen_.end()) return it->second;
    std::map<std::string, int64_t> loaded;
    (void)s_.LoadJSON(std::string(kSeenKey) + folder_id, loaded);
    return seen_[folder_id] = std::move(loaded);
  }

  void MarkSeen(const std::string& folder_id, const std::string& digest) {
    auto& set = SeenSet(folder_id);
    set[digest] =
        std::chrono::duration_cast<std::chrono::seconds>(s_.clock->Now().time_since_epoch())
            .count();
    // Drops the oldest entries first: with 5001 digests, one goes. The guard also keeps the
    // unsigned subtraction below from wrapping.
    if (set.size() > kMaxSeen) {
      std::vector<std::pair<int64_t, std::string>> by_time;
      for (const auto& [d, t] : set) by_time.emplace_back(t, d);
      std::sort(by_time.begin(), by_time.end());
      for (size_t i = 0; i < by_time.size() - kMaxSeen; ++i) set.erase(by_time[i].second);
    }
    // Writes the folder's complete set, replacing the stored one.
    s_.SaveJSON(std::string(kSeenKey) + folder_id, std::optional(set));
  }

  Shared& s_;
  std::atomic<bool>& reconf_;
  // Null when notifications are turned off or unavailable; Run then sleeps between its timed
  // checks.
  std::unique_ptr<platform::DirWatcher> fsw_;
  std::map<std::string, core::WatchFolder> folders_;
  std::map<std::string, std::string> watched_;  // folder path -> id
  std::map<std::string, Candidate> cands_;
  // Path to the signature at which the file was last dealt with but left in place.
  std::map<std::string, FileSig> ignored_;
  // Folder id to digest to the time of import in seconds since the epoch, which the trimming sorts
  // by.
  std::map<std::string, std::map<std::string, int64_t>> seen_;
};

// The thread uses this object through the captured pointer, so Close must finish before the object
// is destroyed. Calling Start again while the thread is still joinable would terminate the
// program.
void WatchedFolders::Start(const core::Context& ctx) {
  watcher_ = std::make_shared<FolderWatcher>(s_, reconf_);
  thread_ = std::thread([this, ctx] { watcher_->Run(ctx); });
}

// Joins without cancelling: the context given to Start has to be cancelled first, or this waits
// forever. A second call does nothing.
void WatchedFolders::Close() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace dovrik::automation
