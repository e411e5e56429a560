/*
 * Moves a finished payload out of a task's working folder into its destination, and reads or
 * cleans up the record that lets an interrupted move be taken up again. MoveStaged runs one
 * Placement: a single file is claimed under its final or a numbered name, while several files go
 * into one folder reserved first. The Placement changes the caller's record through a reference
 * and hands it to the record hook before the rename or mkdir it describes; that order must be
 * kept. After a restart ParsePlacing rebuilds the record from the task's metadata, and the two
 * Remove functions act on what passes its checks.
 */
#include "engine/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "core/text.h"
#include "engine/schedule.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/safe_path.h"
#include "segfile/move.h"
#include "segfile/part_file.h"
#include "segfile/work_dir.h"

namespace dovrik::engine {
namespace {

// The stored form; the record type itself stays free of the JSON machinery.
struct PlacingJSON {
  // EncodePlacing fills this struct by position, so the order of the declarations must match the
  // list given there. Swapping two of the strings would still compile and would store each under
  // the other's key.
  std::string from, to, stage;
  bool copied = false;
  bool folder = false;
  int64_t size = 0;
  std::string name, sha256;
  template <class V>
  void Fields(V& v) {
    // The keys are the stored form that a later run reads back. A field left out because it is
    // empty must decode to the same default, as copied = false and size = 0 do.
    v("from", from, core::kOmitEmpty);
    v("to", to, core::kOmitEmpty);
    v("stage", stage, core::kOmitEmpty);
    v("copied", copied, core::kOmitEmpty);
    v("folder", folder, core::kOmitEmpty);
    v("size", size, core::kOmitEmpty);
    v("name", name, core::kOmitEmpty);
    v("sha256", sha256, core::kOmitEmpty);
  }
};

// The highest number tried for a name. Counting from 0, which is the plain name, gives 10000
// candidates; counting from 1 gives 9999.
constexpr int kMaxNumber = 9999;

bool IsClean(std::string_view path) { return core::CleanFilePath(path) == path; }

bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder here, whereas PathPresent looks
  // at the link itself.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Error MoveIOError(const core::Error& err) { return segfile::IOError("move", err); }

bool IsConflict(const core::Error& err) { return core::Is(err, core::ErrConflict); }

// Inside the task's folder: absolute, clean, strictly below the folder.
bool InsideDir(std::string_view dir, std::string_view path) {
  // The containment test below compares text, so an unclean path is refused instead of being
  // cleaned: "/d/x/../../etc/a" begins with "/d/" but means "/etc/a".
  if (path.empty() || !core::IsAbsFilePath(path) || !IsClean(path)) return false;
  std::string base = core::CleanFilePath(dir);
  return path != base && security::IsWithin(base, path);
}

void Unlink(const std::string& path) {
  // An empty path does nothing, so callers can pass a record's stage without testing it. Failures
  // are ignored, a file that is already gone among them.
  if (!path.empty()) ::unlink(path.c_str());
}

// One placement in progress: the request, the record and the owner's hooks.
class Placement {
 public:
  Placement(const core::Context& ctx, const PlaceRequest& req, std::shared_ptr<PlacingRecord>& rec,
            const PlaceHooks& hooks)
      : ctx_(ctx), req_(req), rec_(rec), hooks_(hooks) {}

  core::Result<Placed> Run() {
    // The task's folder must exist before either route, since both open, rename or create
    // something directly in it.
    if (auto r = platform::MakeDirs(req_.dir, 0755); !r) return core::Fail(MoveIOError(r.error()));
    if (req_.staged.size() == 1) return One();
    return Many();
  }

 private:
  void Record(const PlacingRecord* rec) {
    // Each hook may be left unset; calling an empty std::function would throw
    // std::bad_function_call.
    if (hooks_.record) hooks_.record(rec);
  }
  void Point(std::string_view name) {
    if (hooks_.point) hooks_.point(name);
  }
  void Log(std::string_view level, std::string_view message, const core::StringMap& attrs) {
    if (hooks_.log) hooks_.log(level, message, attrs);
  }

  core::Result<Placed> One() {
    const std::string& staged = req_.staged.front();
    auto dest = security::SafeJoin(req_.dir, req_.name);
    if (!dest) return core::Fail(dest.error());
    // A record for the same staged file is kept, with its stage and copied flag, so a copy
    // completed before an interruption is not made again. A folder record or one for another
    // payload is replaced; its size becomes -1 if the staged path is not a regular file.
    if (!rec_ || rec_->folder || rec_->from != staged) {
      rec_ = std::make_shared<PlacingRecord>(PlacingRecord{
          .from = staged, .size = FileSize(staged), .name = req_.name, .sha256 = req_.sha256});
    }
    // The stage has to lie beside the destination for its last rename to stay on one volume. If
    // the destination's folder has changed since the record was made, the old stage is removed and
    // copied is cleared with it, so that Claim copies afresh.
    if (!rec_->stage.empty() && platform::ParentDir(rec_->stage) != platform::ParentDir(*dest)) {
      Unlink(rec_->stage);
      rec_->stage.clear();
      rec_->copied = false;
    }
    auto placed = PlaceFile(*dest);
    if (!placed) return core::Fail(placed.error());
    Placed out;
    if (placed->empty()) {
      // Only the persisted record is removed. rec_ stays set for the caller, and a later call with
      // another staged file replaces it through the test above.
      Record(nullptr);
      out.skipped = true;
      out.path = *dest;
      out.name = req_.name;
      return out;
    }
    out.files = {*placed};
    out.path = *placed;
    out.name = PathBase(*placed);
    return out;
  }

  // The claimed path, or an empty one when skip kept an existing file.
  core::Result<std::string> PlaceFile(const std::string& dest) {
    // Set before the first Claim, so the record persisted there already names the stage. A process
    // stopped in the middle of a copy then leaves a partial file that can be found and removed.
    if (rec_->stage.empty()) rec_->stage = StagePathIn(platform::ParentDir(dest), req_.id);
    switch (req_.policy) {
      case core::CollisionPolicy::kSkip: {
        // The look-up only saves a useless claim. If the name is taken between it and the rename,
        // Claim reports a conflict, and that ends as a skip as well.
        if (!PathPresent(dest)) {
          auto r = Claim(dest, false);
          if (r) return dest;
          if (!IsConflict(r.error())) return core::Fail(r.error());
        }
        DropStage();
        return std::string();
      }
      case core::CollisionPolicy::kOverwrite:
        return Overwrite(dest);
      default:
        return Candidates(dest, 0);
    }
  }

  core::Result<std::string> Overwrite(const std::string& dest) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) {
      // Only ENOENT means the name is free. Any other failure stops the placement, because what
      // lies there is unknown and might be something that must not be replaced.
      if (errno != ENOENT) return core::Fail(MoveIOError(platform::Errno("stat", dest)));
      auto r = Claim(dest, false);
      if (r) return dest;
      if (!IsConflict(r.error())) return core::Fail(r.error());
      // Something appeared at dest after the lstat and has not been examined, so it is not
      // replaced. Numbering starts at 1 because candidate 0 is dest itself.
      return Candidates(dest, 1);
    }
    // Folders and links are never replaced.
    if (!S_ISREG(st.st_mode)) return Candidates(dest, 1);
    if (hooks_.trash_on) {
      // The user asked that overwritten files go to the trash: without a trash that took the file,
      // replacing it would lose it, so the payload takes a numbered name instead.
      core::Error failed = core::Error::New("no trash is available");
      // With trash_on set but no handler, failed keeps its initial error, so this case takes the
      // same way out as a handler that fails.
      if (hooks_.trash) {
        auto r = hooks_.trash(dest);
        failed = r ? core::Error() : r.error();
      }
      if (failed) {
        Log("warn", "cannot move the overwritten file to the trash", {{"error", failed.Message()}});
        return Candidates(dest, 1);
      }
    }
    if (auto r = Claim(dest, true); !r) return core::Fail(r.error());
    return dest;
  }

  core::Result<std::string> Candidates(const std::string& dest, int start) {
    for (int n = start; n <= kMaxNumber; ++n) {
      std::string cand = Numbered(dest, n);
      // Taken names are passed over without writing a record. Claim still refuses to replace, so a
      // name taken after this look comes back as a conflict and the loop moves to the next number.
      if (PathPresent(cand)) continue;
      auto r = Claim(cand, false);
      if (r) return cand;
      if (!IsConflict(r.error())) return core::Fail(r.error());
    }
    DropStage();
    return core::Fail(
        core::NewError(core::ErrorKind::kIO, "move", "no free file name for the download"));
  }

  // Removes a complete stage copy that will not be claimed.
  void DropStage() {
    // Only a complete stage is removed here, since Claim has already deleted a partial one when
    // its copy failed. Clearing copied keeps the flag from pointing at a file that is gone.
    if (!rec_->copied) return;
    Unlink(rec_->stage);
    rec_->copied = false;
  }

  core::Result<void> Rename(const std::string& src, const std::string& dst, bool replace) {
    // A stage file, or a payload in a subfolder of temp_dir, is renamed by path. Errors leave this
    // method unwrapped because Claim still has to tell a conflict and a cross-device failure from
    // the rest.
    if (platform::ParentDir(src) != core::CleanFilePath(req_.temp_dir)) {
      if (replace) return platform::RenameReplace(src, dst);
      return segfile::RenameNoReplace(src, dst);
    }
    // Out of the working folder held open after the check that it is ours, so a folder swapped
    // on its path meanwhile can neither hand over another file nor receive ours.
    auto from = segfile::OpenWorkDir(req_.temp_dir, false);
    if (!from) return core::Fail(from.error());
    std::string to_dir = platform::ParentDir(dst);
    platform::UniqueFd to(::open(to_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to) return core::Fail(platform::Errno("open", to_dir));
    std::string from_name = PathBase(src), to_name = PathBase(dst);
    if (!replace) {
      return segfile::RenameNoReplaceAt(from->Get(), from_name, to.Get(), to_name, src, dst);
    }
    platform::RenameOps ops{
        .rename = [&](const char*, const char*) {
          // The paths handed to the callback are ignored: the rename goes by name between the two
          // open folders, so it does not resolve either folder's path again.
          return ::renameat(from->Get(), from_name.c_str(), to.Get(), to_name.c_str());
        },
        .clock = &core::SystemClock(),
        .sleep = [](core::Duration d) { std::this_thread::sleep_for(d); },
    };
    return platform::RenameReplaceWith(src, dst, ops);
  }

  // Claims cand for the payload. A conflict (cand exists) comes back as such, with a complete
  // stage kept for the next candidate.
  core::Result<void> Claim(const std::string& cand, bool replace) {
    rec_->to = cand;
    // Persisted before the rename, so a process stopped right after it finds the claimed name in
    // the record. If the claim ends in a conflict, the next candidate's record overwrites this
    // one.
    Record(rec_.get());
    Point(kStageClaimRecorded);
    if (!rec_->copied) {
      auto r = Rename(rec_->from, cand, replace);
      if (r) return Claimed(cand);
      if (IsConflict(r.error())) return r;
      // Only a cross-device failure leads on to the copy. A conflict goes back to the caller to
      // choose another name, and other errors end the placement.
      if (!segfile::IsCrossDevice(r.error())) return core::Fail(MoveIOError(r.error()));
      // Clears away a partial copy of an earlier run before free space is measured, so that its
      // blocks are not counted as used.
      Unlink(rec_->stage);
      auto check = hooks_.check_space
                       ? hooks_.check_space(platform::ParentDir(cand), rec_->size)
                       : segfile::CheckFreeSpace(platform::ParentDir(cand), rec_->size);
      // Returned without MoveIOError, so the kind chosen by the check, such as kDiskFull, reaches
      // the caller as it is.
      if (!check) return check;
      auto copied = hooks_.copy ? hooks_.copy(ctx_, rec_->from, rec_->stage) : CopyOut();
      if (!copied) {
        Unlink(rec_->stage);
        return copied;
      }
      // Set and persisted only once the copy is complete. From here on a conflict leaves the flag
      // true, so the next candidate renames the same stage without copying again.
      rec_->copied = true;
      Record(rec_.get());
      Point(kStageCopied);
    }
    auto r = Rename(rec_->stage, cand, replace);
    if (!r) {
      if (IsConflict(r.error())) return r;
      return core::Fail(MoveIOError(r.error()));
    }
    // The stage now bears the final name, so the flag would be wrong. The change is made in memory
    // only; no record is written here.
    rec_->copied = false;
    return Claimed(cand);
  }

  // The payload copied to the stage; out of the working folder through a descriptor opened
  // beneath it, so a folder swapped on its path cannot hand over another file.
  core::Result<void> CopyOut() {
    if (platform::ParentDir(rec_->from) != core::CleanFilePath(req_.temp_dir)) {
      return segfile::CopyFile(ctx_, rec_->from, rec_->stage);
    }
    auto in = segfile::OpenWorkFile(rec_->from, O_RDONLY, 0);
    if (!in) return core::Fail(MoveIOError(in.error()));
    return segfile::CopyOpenFile(ctx_, in->Get(), rec_->from, rec_->stage);
  }

  core::Result<void> Claimed(const std::string& cand) {
    // The new name must be on the disk before anyone records the payload as placed.
    (void)platform::SyncDir(platform::ParentDir(cand));
    Point(kStageClaimed);
    return {};
  }

  core::Result<Placed> Many() {
    // The staged files are taken from the working folder held open after the check that it is
    // ours, so a folder swapped on its path meanwhile cannot hand over other files.
    auto work = segfile::OpenWorkDir(req_.temp_dir, false);
    if (!work) return core::Fail(MoveIOError(work.error()));
    std::string folder_name = req_.name;
    // When the first staged file bears the task's name, that name is a file name and loses its
    // last extension: "movie.mkv" gives the folder "movie". The dot > 0 test keeps ".profile"
    // whole, and a name such as "album" for "one.mp3" is not touched.
    if (PathBase(req_.staged.front()) == req_.name) {
      size_t dot = folder_name.rfind('.');
      if (dot != std::string::npos && dot > 0) folder_name.resize(dot);
    }
    auto planned = security::SafeJoin(req_.dir, folder_name);
    if (!planned) return core::Fail(planned.error());
    auto reserved = ReserveFolder(*planned);
    if (!reserved) return core::Fail(reserved.error());
    Placed out;
    if (reserved->empty()) {
      out.skipped = true;
      out.path = *planned;
      out.name = req_.name;
      return out;
    }
    for (const auto& f : req_.staged) {
      auto rel = core::RelFilePath(req_.temp_dir, f);
      // The relative path is used below against the open working folder and again under the
      // reserved one, so it must not be the folder itself or lead out of it. Files moved before a
      // refused one stay in the reserved folder.
      if (!rel || *rel == "." || rel->starts_with("..")) {
        return core::Fail(core::NewError(core::ErrorKind::kUnsafePath, "move",
                                         "unexpected staged file location"));
      }
      auto target = security::SafeJoin(*reserved, *rel);
      if (!target) return core::Fail(target.error());
      if (auto r = platform::MakeDirs(platform::ParentDir(*target), 0755); !r) {
        return core::Fail(MoveIOError(r.error()));
      }
      // The stage lies beside each target, so its rename stays within one folder. One stage name
      // per folder is enough because the files are moved one after another.
      auto moved = MoveOut(work->Get(), *rel, f, *target,
                           StagePathIn(platform::ParentDir(*target), req_.id));
      if (!moved) return core::Fail(moved.error());
      out.files.push_back(*target);
    }
    out.path = *reserved;
    out.name = PathBase(*reserved);
    return out;
  }

  // Moves the file rel of the working folder work (shown as src) to target, replacing it; across
  // volumes through a copy to via.
  core::Result<void> MoveOut(int work, const std::string& rel, const std::string& src,
                             const std::string& target, const std::string& via) {
    // Checked once for each file, so a cancellation also takes effect between plain renames, which
    // do not look at the context.
    if (ctx_.IsDone()) {
      return core::Fail(
          core::NewError(core::ErrorKind::kCanceled, "move", "move canceled", ctx_.Err()));
    }
    const std::string to_dir = platform::ParentDir(target);
    platform::UniqueFd to(::open(to_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!to) return core::Fail(MoveIOError(platform::Errno("open", to_dir)));
    // renameat replaces a file that already has the target's name, which can happen when the
    // folder existed before and is being merged into.
    if (::renameat(work, rel.c_str(), to.Get(), PathBase(target).c_str()) == 0) return {};
    if (errno != EXDEV) return core::Fail(MoveIOError(platform::Errno("rename", src)));
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
    auto in = platform::OpenBeneath(work, rel, O_RDONLY | O_NONBLOCK, 0, src);
    if (!in) return core::Fail(MoveIOError(in.error()));
    if (auto r = segfile::CopyOpenFile(ctx_, in->Get(), src, via); !r) {
      Unlink(via);
      return r;
    }
    if (auto r = platform::RenameReplace(via, target); !r) {
      Unlink(via);
      return core::Fail(MoveIOError(r.error()));
    }
    // The source goes last, after the target has its final name, so stopping at any step before
    // leaves the source whole.
    if (::unlinkat(work, rel.c_str(), 0) != 0) {
      return core::Fail(MoveIOError(platform::Errno("remove", src)));
    }
    return {};
  }

  // The reserved folder, or an empty path when skip kept an existing one.
  core::Result<std::string> ReserveFolder(const std::string& planned) {
    // Only the parent folders are compared, not the names, so the folder is still taken up if the
    // planned name has changed. If it lies under another parent, a new one is reserved.
    if (rec_ && !rec_->to.empty() && IsDir(rec_->to) &&
        platform::ParentDir(rec_->to) == platform::ParentDir(planned)) {
      return rec_->to;  // reserved by an interrupted run of this task
    }
    switch (req_.policy) {
      case core::CollisionPolicy::kSkip: {
        if (!PathPresent(planned)) {
          auto r = Reserve(planned);
          if (r) return planned;
          if (!IsConflict(r.error())) return core::Fail(r.error());
          // Reserve has just persisted a record that claims this folder as the task's own, but
          // somebody else created it. The record must go, or RemovePlacement would later delete
          // that folder.
          rec_.reset();
          Record(nullptr);
        }
        return std::string();
      }
      case core::CollisionPolicy::kOverwrite:
        // Anything other than a folder at the planned path is left alone: the switch ends and the
        // loop below looks for a free name, beginning with the plain one.
        if (IsDir(planned)) {
          // Not this task's folder: a restart must never delete it.
          rec_ = std::make_shared<PlacingRecord>(PlacingRecord{.to = planned, .name = req_.name});
          Record(rec_.get());
          return planned;
        }
        break;
      default:
        break;
    }
    for (int n = 0; n <= kMaxNumber; ++n) {
      std::string cand = Numbered(planned, n);
      if (PathPresent(cand)) continue;
      auto r = Reserve(cand);
      if (r) return cand;
      if (!IsConflict(r.error())) return core::Fail(r.error());
    }
    // The last record may name a folder that mkdir found to exist already, so it is dropped before
    // the failure is returned.
    rec_.reset();
    Record(nullptr);
    return core::Fail(
        core::NewError(core::ErrorKind::kIO, "move", "no free folder name for the download"));
  }

  core::Result<void> Reserve(const std::string& cand) {
    rec_ = std::make_shared<PlacingRecord>(
        PlacingRecord{.to = cand, .folder = true, .name = req_.name});
    // Written before mkdir so that a folder created just before a stop is known as the task's own.
    // mkdir itself settles who owns the name, as it fails with EEXIST on anything already there, a
    // dangling link included.
    Record(rec_.get());
    if (::mkdir(cand.c_str(), 0755) != 0) {
      if (errno == EEXIST) return core::Fail(segfile::ConflictError(cand));
      return core::Fail(MoveIOError(platform::Errno("mkdir", cand)));
    }
    Point(kStageFolderReserved);
    return {};
  }

  // The request, context and hooks are held by reference and must outlive the object; MoveStaged
  // runs it within a single call.
  const core::Context& ctx_;
  const PlaceRequest& req_;
  // A reference to the caller's pointer, so records made, changed or dropped here are seen by the
  // caller even when the placement fails.
  std::shared_ptr<PlacingRecord>& rec_;
  const PlaceHooks& hooks_;
};

}  // namespace

std::string EncodePlacing(const PlacingRecord& rec) {
  PlacingJSON j{rec.from,   rec.to,   rec.stage, rec.copied,
                rec.folder, rec.size, rec.name,  rec.sha256};
  return core::DumpJson(core::ToJson(j));
}

PlacingRecord DecodePlacing(std::string_view text) {
  auto parsed = core::ParseJson(text);
  // Text that is no JSON object, or that has a field of the wrong type, gives an all-default
  // record, not a partly filled one.
  if (!parsed || !parsed->is_object()) return {};
  auto j = core::FromJson<PlacingJSON>(*parsed, core::DecodeOptions{});
  if (!j) return {};
  return PlacingRecord{j->from, j->to, j->stage, j->copied, j->folder, j->size, j->name, j->sha256};
}

std::string PathBase(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool PathPresent(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string StagePathIn(std::string_view dir, std::string_view id) {
  return core::JoinFilePath(dir, fmt::format(".dovrik-move-{}", id));
}

std::string Numbered(std::string_view path, int n) {
  if (n == 0) return std::string(path);
  size_t slash = path.find_last_of('/');
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string ext = core::Ext(base);
  std::string_view stem = base, suffix;
  // For "backup.tar.gz" with the extension "tar.gz", the tail is the last 7 characters, ".tar.gz",
  // and the stem is "backup". At least one character must remain for the stem. The suffix is cut
  // from the name itself, not taken from ext, so "archive.TAR.GZ" keeps its capitals.
  if (!ext.empty() && base.size() > ext.size() + 1) {
    std::string_view tail = base.substr(base.size() - ext.size() - 1);
    if (tail[0] == '.' && core::AsciiLower(tail.substr(1)) == ext) {
      stem = base.substr(0, base.size() - tail.size());
      suffix = tail;
    }
  }
  return fmt::format("{}{} ({}){}", folder, stem, n, suffix);
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::optional<PlacingRecord> ParsePlacing(const core::Task& task, std::string_view temp_dir) {
  auto it = task.meta.find(core::meta::kPlacing);
  if (it == task.meta.end() || it->second.empty()) return std::nullopt;
  PlacingRecord rec = DecodePlacing(it->second);
  // Each path is judged separately, so a bad from does not cost the record its to or stage, which
  // the cleanup functions need.
  if (!(core::IsAbsFilePath(rec.from) && ValidTempDir(temp_dir, task.id) &&
        security::IsWithin(temp_dir, rec.from) && core::CleanFilePath(rec.from) != temp_dir)) {
    rec.from.clear();
  }
  if (!InsideDir(task.dir, rec.to)) {
    rec.to.clear();
    // folder says that the task may delete to, so it has no meaning without that path and is
    // cleared with it.
    rec.folder = false;
  }
  // The file name must be exactly the one made from this task's id, so the stage of another task
  // in the same folder is never taken for this one. copied is cleared too, or Claim would skip the
  // copy and rename an empty path.
  if (!InsideDir(task.dir, rec.stage) ||
      PathBase(rec.stage) != PathBase(StagePathIn("", task.id))) {
    rec.stage.clear();
    rec.copied = false;
  }
  return rec;
}

core::Result<Placed> MoveStaged(const core::Context& ctx, const PlaceRequest& req,
                                std::shared_ptr<PlacingRecord>& rec, const PlaceHooks& hooks) {
  // Placement reads staged.front() on both of its routes, so an empty list has to be refused here.
  if (req.staged.empty()) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "move", "nothing to place"));
  }
  return Placement(ctx, req, rec, hooks).Run();
}

namespace {

std::string TempDirOf(const core::Task& task) {
  auto it = task.meta.find(core::meta::kTempDir);
  return it == task.meta.end() ? std::string() : it->second;
}

}  // namespace

void RemoveStages(const core::Task& task) {
  // The temporary folder matters only for the record's from, so a task without one still has its
  // recorded stage removed.
  if (auto rec = ParsePlacing(task, TempDirOf(task)); rec) Unlink(rec->stage);
  // Done even without a record. The id becomes part of a path that is deleted, hence the check
  // first.
  if (!task.dir.empty() && SafeID(task.id)) Unlink(StagePathIn(task.dir, task.id));
}

void RemovePlacement(const core::Task& task, const core::Settings* settings) {
  RemoveStages(task);
  auto rec = ParsePlacing(task, TempDirOf(task));
  // A folder merged into under overwrite was recorded with folder = false, so it is kept. Only a
  // folder recorded as the task's own goes on to removal.
  if (!rec || !rec->folder || rec->to.empty()) return;
  if (core::IsProtectedDir(settings, rec->to) || !IsDir(rec->to)) return;
  std::error_code ec;
  // remove_all deletes a link itself, not what it points to. The overload with ec reports failures
  // there instead of throwing, and they are ignored.
  std::filesystem::remove_all(rec->to, ec);
}

}  // namespace dovrik::engine
