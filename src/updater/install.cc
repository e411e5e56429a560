// Installing a release in place and rolling it back: the staging folder beside the executable,
// the swap of each managed executable with its undo, and the rollback from the .old copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/redact.h"
#include "updater/internal/extract.h"
#include "updater/internal/install_kind.h"
#include "updater/internal/write_all.h"
#include "updater/updater.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupSuffix = ".old";
constexpr std::string_view kMainArchiveName = "dovrik";

// The cause may be left out where the message already says it all, as for a target that is not a
// regular file.
core::Error IOError(std::string_view op, std::string message, core::Error cause = {}) {
  return core::NewError(core::ErrorKind::kIO, std::string(op), std::move(message),
                        std::move(cause));
}

// A refused file operation tells the user what to do; others say what failed.
core::Error PermissionError(const std::string& dir, const core::Error& err) {
  // The errno carried by the error decides: EACCES and EPERM become kPermission with advice, while
  // another code, such as ENOSPC, stays kIO with its own message.
  const int code = platform::ErrnoOf(err);
  if (code == EACCES || code == EPERM) {
    return core::NewError(core::ErrorKind::kPermission, "install",
                          fmt::format("no permission to update the files in {} (reinstall Dovrik "
                                      "in a directory you own, or update it the way it was "
                                      "installed)",
                                      dir),
                          err);
  }
  return IOError("install", err.Message(), err);
}

// The entry at path without following links; none when it does not exist.
core::Result<std::optional<struct stat>> Lstat(const std::string& path) {
  // The result has three outcomes: an entry, no entry, or a failure to look. Callers must not take
  // the last for an absent file. A symbolic link is reported as itself, so it fails their S_ISREG
  // test, even when it points to a regular file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return core::Fail(platform::Errno("lstat", path));
}

// A second name for the file at from, so that from never stops existing: a hard link, or a copy
// with the same bits where the file system has none.
core::Result<void> LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  // Kept at once, because a later call may overwrite errno.
  const int link_errno = errno;
  // These codes say that a hard link cannot be had here, so a copy is tried. Others end the call,
  // EEXIST among them: the name to must be free, and callers move or remove what is there first.
  if (link_errno != EPERM && link_errno != EXDEV && link_errno != EMLINK && link_errno != ENOTSUP &&
      link_errno != EOPNOTSUPP) {
    return core::Fail(platform::Errno("link", to, link_errno));
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return core::Fail(platform::Errno("stat", from));
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::Fail(platform::Errno("open", from));
  platform::UniqueFd out(
      ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return core::Fail(platform::Errno("create", to));
  // A half-written copy must not stay under a backup name, where a rollback would take it for a
  // whole program. The error is built before this runs, so the close and unlink here cannot change
  // its errno.
  auto remove_copy = [&](core::Error err) {
    out.Reset();
    ::unlink(to.c_str());
    return core::Fail(err);
  };
  std::string buf(256 << 10, '\0');
  while (true) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return remove_copy(platform::Errno("read", from));
    if (n == 0) break;
    if (auto r = WriteAll(out.Get(), std::string_view(buf.data(), n), to); !r) {
      return remove_copy(r.error());
    }
  }
  // The mode given to open is cut by the umask: 0755 under a umask of 077 would give 0700. Setting
  // it again on the open file gives the copy the exact bits.
  if (::fchmod(out.Get(), st.st_mode & 07777) != 0)
    return remove_copy(platform::Errno("chmod", to));
  // The copy may soon be the one way back to the old program, so its bytes are forced to disk
  // before the caller renames anything over the original.
  if (::fsync(out.Get()) != 0) return remove_copy(platform::Errno("fsync", to));
  // Release hands the descriptor over, so it is closed once and a write error reported as late as
  // close still fails the copy.
  if (::close(out.Release()) != 0) return remove_copy(platform::Errno("close", to));
  return {};
}

// The folder lies beside the executable, so that moves between the two stay on one file system and
// rename can replace a target in one step. Only the owner can enter it. A name already taken leads
// to another random one, up to 100 times; a different error, such as a folder that cannot be
// written, ends the search at once.
core::Result<std::string> MakeStaging(const std::string& dir) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/.dovrik-update-{}", dir, rng() % 10'000'000'000ULL);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return core::Fail(platform::Errno("mkdir", path));
  }
  return core::Fail(platform::Errno("mkdir", dir + "/.dovrik-update-", EEXIST));
}

// The one installation or rollback of the process: taken at once or refused, never waited for.
class Exclusive {
 public:
  // Of several callers at the same moment, just one finds the flag false and turns it to true. The
  // others get held_ false and return a conflict.
  explicit Exclusive(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    held_ = flag_.compare_exchange_strong(idle, true);
  }
  ~Exclusive() {
    // A refused caller must leave the flag alone, or it would end the turn of the one still at
    // work.
    if (held_) flag_ = false;
  }
  explicit operator bool() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// One file's progress through a swap, for the undo.
struct Step {
  std::string target;
  std::string backup;
  std::string staged;
  std::string prev;  // where an older backup was parked; empty when there was none
  // Set once the backup name holds the file that was the target when the swap began.
  bool backed_up = false;
  // Set once the staged file has taken the target's name.
  bool placed = false;
};

}  // namespace

// The running executable comes first, under whatever name it has. The native host is added unless
// it is the running executable itself, so no name is listed twice.
std::vector<std::string> Updater::ManagedNames(const std::string& exe) const {
  std::vector<std::string> names = {fs::path(exe).filename().string()};
  if (names[0] != kNativeHostName) names.emplace_back(kNativeHostName);
  return names;
}

// Works file by file: park an older backup in staging, give the current file its .old name, then
// move the staged file over the target. Two files that both have older backups take four moves:
// dovrik.old aside, dovrik in, then the same for the host. The first failure undoes the files done
// so far, and the undo's moves go through rename_ too. On success the replaced paths come back in
// the order of files.
core::Result<std::vector<std::string>> Updater::Swap(const std::string& dir,
                                                     const std::string& staging,
                                                     const std::vector<StagedFile>& files) {
  std::vector<Step> steps;
  std::vector<std::string> replaced;
  auto undo = [&](core::Error cause) -> core::Error {
    std::vector<core::Error> failed;
    // Last file first, so the folder goes back through the states it came from. A failed step is
    // noted and the rest still run, to restore as much as possible.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      bool restored = true;
      if (it->placed) {
        // Back over the new file: the old one, or out of the way when there was none.
        auto moved =
            it->backed_up ? rename_(it->backup, it->target) : rename_(it->target, it->staged);
        if (!moved) {
          failed.push_back(moved.error());
          restored = false;
        }
      } else if (it->backed_up) {
        // The target still is the old file; its backup is a second name of it.
        if (::unlink(it->backup.c_str()) != 0 && errno != ENOENT) {
          failed.push_back(platform::Errno("remove", it->backup));
          restored = false;
        }
      }
      // A parked backup goes back only when the .old name is free. If moving .old over the target
      // failed, .old still holds the version from before the update, and the older one would
      // overwrite it.
      if (!it->prev.empty() && (restored || !it->backed_up)) {
        if (auto r = rename_(it->prev, it->backup); !r) failed.push_back(r.error());
      }
    }
    (void)platform::SyncDir(dir);
    // After a full undo the caller gets the first error unchanged, with its kind, such as
    // kPermission. When the undo failed as well, the kind is kIO and the message names both
    // failures.
    if (failed.empty()) return cause;
    core::Error joined = core::Join(failed);
    log_.Error("update rollback incomplete", {{"err", joined}});
    return IOError("install",
                   fmt::format("installing the update failed ({}) and restoring the previous "
                               "version failed too ({}): previous files are kept with the {} "
                               "suffix",
                               cause.Message(), joined.Message(), kBackupSuffix),
                   cause);
  };

  for (const StagedFile& f : files) {
    Step step{.target = (fs::path(dir) / f.name).string(), .staged = f.staged};
    step.backup = step.target + std::string(kBackupSuffix);
    // The checks down to the chmod come before the file is in steps. A failure there has nothing
    // to undo for this file, just for the earlier ones.
    auto target = Lstat(step.target);
    if (!target) return core::Fail(undo(PermissionError(dir, target.error())));
    if (*target && !S_ISREG((*target)->st_mode)) {
      return core::Fail(undo(IOError("install", step.target + " is not a regular file")));
    }
    // An existing program keeps its bits and gains the owner's execute bit: 0640 becomes 0740,
    // while 0750 stays as it is. A file new to the folder gets 0755.
    const mode_t mode = *target ? (((*target)->st_mode & 07777) | 0100) : 0755;
    if (::chmod(step.staged.c_str(), mode) != 0) {
      return core::Fail(undo(PermissionError(dir, platform::Errno("chmod", step.staged))));
    }
    // Listed before its first move, so the undo sees a file that got only part of the way. From
    // here s must be updated right after each move that succeeded, since the undo goes by these
    // marks.
    steps.push_back(step);
    Step& s = steps.back();
    auto backup = Lstat(s.backup);
    if (!backup) return core::Fail(undo(PermissionError(dir, backup.error())));
    if (*backup && S_ISDIR((*backup)->st_mode)) {
      return core::Fail(undo(IOError("install", s.backup + " is a directory")));
    }
    // The .old name must be free for LinkOrCopy. The parked file stays in staging, where the undo
    // can fetch it, and goes away with that folder after a successful installation.
    if (*backup) {
      const std::string prev = (fs::path(staging) / (f.name + ".previous")).string();
      if (auto r = rename_(s.backup, prev); !r) {
        return core::Fail(undo(PermissionError(dir, r.error())));
      }
      s.prev = prev;
    }
    // Without a current file there is nothing to back up. An undo then moves the new file back to
    // staging, so the target is absent again.
    if (*target) {
      if (auto r = LinkOrCopy(s.target, s.backup); !r) {
        return core::Fail(undo(PermissionError(dir, r.error())));
      }
      s.backed_up = true;
    }
    // Atomic over the old name: there is no moment without the program.
    if (auto r = rename_(s.staged, s.target); !r) {
      return core::Fail(undo(PermissionError(dir, r.error())));
    }
    s.placed = true;
    replaced.push_back(s.target);
  }
  (void)platform::SyncDir(dir);
  return replaced;
}

// A backup left from an earlier update does not match the one made now. If this release replaced
// dovrik alone, a remaining dovrik-native-host.old would come back at the next rollback together
// with a newer main program. A failure is just logged, as the update itself is already in place.
void Updater::DropStaleBackups(const std::string& dir, const std::vector<StagedFile>& files) {
  auto exe = CurrentExecutable();
  if (!exe) return;
  for (const std::string& name : ManagedNames(*exe)) {
    bool swapped = false;
    for (const StagedFile& f : files) swapped = swapped || f.name == name;
    if (swapped) continue;
    const std::string path = (fs::path(dir) / (name + std::string(kBackupSuffix))).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log_.Warn("cannot remove an outdated backup",
                {{"path", path}, {"err", platform::Errno("remove", path)}});
    }
  }
}

// Downloads, unpacks and checks inside the staging folder, and leaves the installed programs alone
// until Swap. An error before that point needs no undo beyond removing the folder.
core::Result<std::vector<std::string>> Updater::InstallStandalone(const core::Context& ctx,
                                                                  const Asset& asset) {
  auto exe = CurrentExecutable();
  if (!exe) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "install",
                                     "cannot locate the running executable", exe.error()));
  }
  const std::string dir = fs::path(*exe).parent_path().string();
  const std::string main_name = fs::path(*exe).filename().string();
  auto staging = MakeStaging(dir);
  if (!staging) return core::Fail(PermissionError(dir, staging.error()));
  // Removes the folder on success and on error alike. It is declared before fd, so the download is
  // closed first when the function returns.
  struct RemoveOnReturn {
    std::string path;
    ~RemoveOnReturn() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_staging{*staging};

  const std::string download = *staging + "/download";
  // Open for reading too, because an archive is unpacked through the same descriptor that Download
  // wrote to.
  platform::UniqueFd fd(::open(download.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return core::Fail(PermissionError(dir, platform::Errno("create", download)));
  if (auto r = Download(ctx, fd.Get(), asset); !r) return core::Fail(r.error());

  std::vector<StagedFile> files;
  if (asset.kind == "binary") {
    if (::close(fd.Release()) != 0) {
      core::Error cause = platform::Errno("close", download);
      return core::Fail(IOError("write", cause.Message(), cause));
    }
    if (auto r = CheckExecutableFormat(download, goos_, goarch_); !r) return core::Fail(r.error());
    // A lone binary takes the name of the running executable, so a program renamed to
    // dovrik-custom is updated under that name.
    files.push_back({main_name, download});
  } else if (asset.kind == "archive") {
    auto extracted =
        ExtractExecutables(fd.Get(), asset.size, *staging,
                           {std::string(kMainArchiveName), std::string(kNativeHostName)});
    fd.Reset();
    if (!extracted) return core::Fail(extracted.error());
    // The archive knows the main program as dovrik, whatever the installed one is called, so the
    // lookup uses that name and the target uses main_name. The native host is optional and keeps
    // its name.
    auto main = extracted->find(std::string(kMainArchiveName));
    if (main == extracted->end()) {
      return core::Fail(core::NewError(core::ErrorKind::kCorrupted, "extract",
                                       "the update archive does not contain dovrik"));
    }
    files.push_back({main_name, main->second});
    if (auto host = extracted->find(std::string(kNativeHostName)); host != extracted->end()) {
      files.push_back({std::string(kNativeHostName), host->second});
    }
    // Both files are checked before either is moved, so a host built for another machine also
    // keeps the main program from being replaced.
    for (const StagedFile& f : files) {
      if (auto r = CheckExecutableFormat(f.staged, goos_, goarch_); !r)
        return core::Fail(r.error());
    }
  } else {
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "install",
                                     "unsupported asset kind " + asset.kind));
  }
  auto replaced = Swap(dir, *staging, files);
  if (!replaced) return core::Fail(replaced.error());
  DropStaleBackups(dir, files);
  return replaced;
}

core::Result<ApplyResult> Updater::Apply(const core::Context& ctx) {
  // The turn is taken before the lock, so a second call is refused instead of waiting through a
  // download.
  Exclusive turn(applying_);
  if (!turn) {
    return core::Fail(core::Annotate(core::ErrConflict, "an update is already being applied"));
  }
  std::lock_guard fs_lock(fs_mu_);
  // Asked once the lock is held, so a close that came while waiting for it is noticed.
  if (closing_.IsDone()) {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "the updater is shutting down"));
  }
  // The check and the download run under work, which ends when the caller's ctx is canceled or
  // when the updater closes.
  auto [work, cancel] = core::WithCancel(ctx);
  core::Context::Registration on_close = closing_.OnDone([cancel = cancel] { cancel(); });

  auto checked = Check(work);
  if (!checked) return core::Fail(checked.error());
  const CheckResult& r = *checked;
  if (r.available && r.can_apply && r.asset) {
    const Asset& asset = *r.asset;
    log_.Info(
        "applying update",
        {{"version", r.latest}, {"kind", asset.kind}, {"url", security::RedactURL(asset.url)}});
    ApplyResult out{.version = r.latest, .kind = asset.kind};
    // An installer is only saved, and the result asks for it to be launched. Nothing has been
    // replaced yet, so installed_ is left as it was.
    if (asset.kind == "installer") {
      auto path = SaveInstaller(work, r.latest, asset);
      if (!path) return core::Fail(path.error());
      log_.Info("update installer ready", {{"version", r.latest}, {"path", *path}});
      out.launch_required = true;
      out.installer_path = *path;
      return out;
    }
    auto replaced = InstallStandalone(work, asset);
    if (!replaced) return core::Fail(replaced.error());
    {
      // mu_ is held just for this assignment, not during the download.
      std::lock_guard lock(mu_);
      installed_ = r.latest;
    }
    log_.Info("update installed, restart required",
              {{"version", r.latest}, {"replaced", fmt::format("{}", fmt::join(*replaced, ", "))}});
    out.applied = true;
    out.restart_required = true;
    out.replaced = std::move(*replaced);
    return out;
  }
  // Reached when there is a newer release but this installation cannot take it: a package manager
  // owns the files, or the feed has no fitting asset.
  if (r.available) {
    if (r.reason == "package_managed") {
      return core::Fail(core::Annotate(
          core::ErrFeatureNotAvailable,
          "Dovrik was installed by a package manager: update it with that package manager"));
    }
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable,
                                     fmt::format("the release {} has no {} asset for {}/{}",
                                                 r.latest, r.install_kind, goos_, goarch_)));
  }
  if (r.reason == "restart_required") {
    return core::Fail(
        core::Annotate(core::ErrInvalidState,
                       fmt::format("version {} is already installed: restart Dovrik", r.latest)));
  }
  return core::Fail(
      core::Annotate(core::ErrInvalidState, fmt::format("no update available ({})", r.reason)));
}

// Shares the turn and the lock with Apply, so a rollback cannot meet a swap halfway. For each
// managed name the .old file is moved back over the target; names without one are passed over.
core::Result<std::vector<std::string>> Updater::Rollback() {
  Exclusive turn(applying_);
  if (!turn) return core::Fail(core::Annotate(core::ErrConflict, "an update is being applied"));
  std::lock_guard fs_lock(fs_mu_);
  auto exe = CurrentExecutable();
  if (!exe) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "rollback",
                                     "cannot locate the running executable", exe.error()));
  }
  const std::string dir = fs::path(*exe).parent_path().string();
  std::vector<std::string> restored;
  for (const std::string& name : ManagedNames(*exe)) {
    const std::string target = (fs::path(dir) / name).string();
    const std::string backup = target + std::string(kBackupSuffix);
    const std::string rejected = target + ".rejected";
    auto b = Lstat(backup);
    // A folder or a link named .old is no backup and is skipped, like a missing one. If no name
    // has a usable backup, the call ends with the error below the loop.
    if (!b || !*b || !S_ISREG((*b)->st_mode)) continue;
    auto t = Lstat(target);
    if (!t) return core::Fail(PermissionError(dir, t.error()));
    if (*t && !S_ISREG((*t)->st_mode)) {
      return core::Fail(IOError("rollback", target + " is not a regular file"));
    }
    // An interrupted rollback may have left this name behind, and LinkOrCopy needs it to be free.
    if (::unlink(rejected.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(PermissionError(dir, platform::Errno("remove", rejected)));
    }
    // The rejected version keeps a name of its own while the old one moves over the target, so
    // the program is never missing.
    if (*t) {
      if (auto r = LinkOrCopy(target, rejected); !r)
        return core::Fail(PermissionError(dir, r.error()));
    }
    // The move uses the backup up, so a second rollback finds none for this name.
    if (auto r = rename_(backup, target); !r) {
      ::unlink(rejected.c_str());
      return core::Fail(PermissionError(dir, r.error()));
    }
    (void)platform::SyncDir(dir);
    ::unlink(rejected.c_str());  // a leftover goes at the next rollback of this name
    restored.push_back(target);
  }
  if (restored.empty()) {
    return core::Fail(core::Annotate(core::ErrInvalidState, "no previous version to restore"));
  }
  {
    // The version installed by this process is no longer in place, so its mark goes and a later
    // check can offer that release again.
    std::lock_guard lock(mu_);
    installed_.clear();
  }
  log_.Info("previous version restored, restart required",
            {{"restored", fmt::format("{}", fmt::join(restored, ", "))}});
  return restored;
}

}  // namespace dovrik::updater
