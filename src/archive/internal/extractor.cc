#include "archive/internal/extractor.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/chars.h"
#include "core/file_path.h"
#include "core/errors.h"
#include "core/id.h"
#include "core/text.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/safe_path.h"

namespace dovrik::archive::internal {

namespace {

std::string Parent(const std::string& path) { return core::CleanFilePath(path + "/.."); }

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string RandomSuffix() {
  unsigned char bytes[6];
  core::RandomBytes(bytes, sizeof bytes);
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The plain text of a path refusal of the security package (its task error without the kind).
std::string RefusalText(const core::Error& err) {
  if (auto task = core::As<core::TaskError>(err)) return task->message;
  return err.Message();
}

bool IsPathRefusal(const core::Error& err) {
  auto task = core::As<core::TaskError>(err);
  return task && task->kind == core::ErrorKind::kUnsafePath;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

core::Result<void> WriteAll(int fd, const char* data, size_t n, const std::string& path,
                            int64_t& written) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("write", path));
    }
    written += put;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace

std::string QuoteName(std::string_view name) {
  if (name.size() <= 200) return core::Quote(name);
  std::string cut(name.substr(0, 200));
  cut += "...";
  return core::Quote(cut);
}

// Writes the entries' bytes and closes their files on a thread of its own, in the order they were
// handed over, so that the system's copy of one buffer into a file overlaps the decoding of the
// next. After the first failure nothing more is written (descriptors are still closed); the
// failure, wrapped with its entry's name, goes to the extracting thread at its next hand-over.
class WriteBehind {
 public:
  WriteBehind() {
    for (auto& buf : bufs_) {
      buf = std::make_unique<char[]>(kCopyBuffer);
      free_.push_back(buf.get());
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~WriteBehind() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  // A buffer of kCopyBuffer bytes to fill, once one is free.
  char* Take() {
    std::unique_lock lock(mu_);
    if (free_.empty()) {
      ++waiting_;
      work_.notify_one();
      freed_.wait(lock, [&] { return !free_.empty(); });
      --waiting_;
    }
    char* buf = free_.back();
    free_.pop_back();
    return buf;
  }
  // A buffer taken and not used.
  void Give(char* buf) {
    std::lock_guard lock(mu_);
    free_.push_back(buf);
  }
  // n bytes of buf at fd's current offset; the descriptor stays open until a Close of it.
  void Write(int fd, char* buf, size_t n, const std::string& path, std::string_view name) {
    Push(Op{.fd = fd, .buf = buf, .n = n, .path = path, .name = std::string(name)});
  }
  // The last bytes (buf may be null), then, with finish, the file's mode and times, and the close.
  void Close(platform::UniqueFd fd, char* buf, size_t n, const std::string& path,
             std::string_view name, bool finish, uint32_t mode, FileTime mtime) {
    int raw = fd.Get();
    Push(Op{.fd = raw, .buf = buf, .n = n, .owned = std::move(fd), .finish = finish, .mode = mode,
            .mtime = mtime, .path = path, .name = std::string(name)});
  }
  // The first failure so far, without waiting.
  core::Error FirstError() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Once everything handed over is done: the first failure.
  core::Result<void> Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    work_.notify_one();
    idle_.wait(lock, [&] { return ops_.empty() && !busy_; });
    --waiting_;
    if (err_) return core::Fail(err_);
    return {};
  }

 private:
  struct Op {
    int fd = -1;
    char* buf = nullptr;
    size_t n = 0;
    platform::UniqueFd owned;  // set: close it after the bytes
    bool finish = false;       // with owned: the mode and times first
    uint32_t mode = 0;
    FileTime mtime;
    std::string path;
    std::string name;
  };

  // The thread is woken for a batch, not for every buffer: each wake-up costs both threads a
  // system call or two, as much as the write of a small file.
  void Push(Op op) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
      wake = ops_.size() == kWriteBehindBatch;
    }
    if (wake) work_.notify_one();
  }

  static core::Result<void> Apply(Op& op) {
    int64_t written = 0;
    if (op.buf) {
      if (auto r = WriteAll(op.fd, op.buf, op.n, op.path, written); !r)
        return core::Fail(r.error());
    }
    if (!op.owned || !op.finish) return {};
    ::fchmod(op.fd, (op.mode & 0755) | 0600);
    if (op.mtime) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(op.mtime->time_since_epoch());
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
      times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
      if (times[0].tv_nsec < 0) {
        times[0].tv_nsec = times[1].tv_nsec += 1'000'000'000;
        --times[0].tv_sec;
        --times[1].tv_sec;
      }
      ::futimens(op.fd, times);
    }
    if (auto closed = op.owned.Close(op.path); !closed) return core::Fail(closed.error());
    return {};
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      // Once woken, everything queued is written, however little.
      if (ops_.empty()) {
        work_.wait(lock, [&] {
          return stop_ || ops_.size() >= kWriteBehindBatch || (waiting_ > 0 && !ops_.empty());
        });
      }
      if (ops_.empty()) return;
      Op op = std::move(ops_.front());
      ops_.pop_front();
      busy_ = true;
      bool failed = static_cast<bool>(err_);
      lock.unlock();
      core::Result<void> applied = failed ? core::Result<void>() : Apply(op);
      op.owned.Reset();
      lock.lock();
      if (op.buf) free_.push_back(op.buf);
      if (!applied && !err_) err_ = core::Wrap(applied.error(), QuoteName(op.name));
      busy_ = false;
      if (op.buf) freed_.notify_one();
      if (ops_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;   // a batch in ops_, a waiter or stop_
  std::condition_variable freed_;  // free_
  std::condition_variable idle_;   // ops_ empty and !busy_
  std::unique_ptr<char[]> bufs_[kWriteBehindBuffers];
  std::vector<char*> free_;
  std::deque<Op> ops_;
  bool busy_ = false;
  bool stop_ = false;
  int waiting_ = 0;  // callers of Take or Wait that wait for the thread
  core::Error err_;
  std::thread thread_;  // last: started once the rest exists
};

Extractor::Extractor(core::Context ctx, std::string dest, const Options& opts)
    : ctx_(std::move(ctx)), dest_(std::move(dest)), joiner_(dest_), opts_(opts) {}

Extractor::~Extractor() = default;

core::Result<std::unique_ptr<Extractor>> Extractor::New(core::Context ctx, const std::string& dest,
                                                        int64_t volumes_size,
                                                        const Options& opts) {
  std::unique_ptr<Extractor> ex(new Extractor(std::move(ctx), core::CleanFilePath(dest), opts));
  if (opts.max_total_bytes > 0) {
    ex->limit_ = opts.max_total_bytes;
  } else if (volumes_size >= 1 && volumes_size <= kRatioMaxVolumes) {
    ex->limit_ = std::max(volumes_size * 50, kRatioMinLimit);
  } else {
    ex->limit_ = kDefaultByteLimit;
  }
  ex->max_files_ = opts.max_files > 0 ? opts.max_files : kDefaultMaxFiles;
  if (auto r = ex->EnsureDest(); !r) return core::Fail(r.error());
  auto dir = security::BeneathRoot::Open(ex->dest_);
  if (!dir) {
    ex->Cleanup();
    return core::Fail(dir.error());
  }
  ex->dest_dir_ = std::move(*dir);
  return ex;
}

core::Result<void> Extractor::EnsureDest() {
  std::vector<std::string> missing;
  std::string path = dest_;
  while (true) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return core::Fail(core::Errorf("archive: destination {} is not a directory", path));
    }
    // ENOTDIR: an ancestor is a file; walking up names it in the message.
    if (errno != ENOENT && errno != ENOTDIR) return core::Fail(platform::Errno("stat", path));
    missing.push_back(path);
    std::string parent = Parent(path);
    if (parent == path) break;
    path = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) {
      created_.push_back({*it, true});
    } else if (errno != EEXIST) {
      core::Error err = platform::Errno("mkdir", *it);
      Cleanup();
      return core::Fail(err);
    }
  }
  return {};
}

core::Result<std::string> Extractor::EntryPath(std::string_view name, bool links_checked) {
  if (name.find('\0') != std::string_view::npos) {
    return core::Fail(core::Annotate(ErrUnsafePath, QuoteName(name) + " contains a NUL byte"));
  }
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if ((!path.empty() && path[0] == '/') ||
      (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]))) {
    return core::Fail(core::Annotate(ErrUnsafePath, QuoteName(name) + " is an absolute path"));
  }
  std::string joined;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part = std::string_view(path).substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the whole path would stay inside: such names are crafted.
    if (part == "..") {
      return core::Fail(core::Annotate(ErrUnsafePath, QuoteName(name) + " escapes the destination"));
    }
    if (!joined.empty()) joined += '/';
    joined += security::SanitizeFilename(part);
  }
  if (joined.empty()) return core::Fail(ErrDestRoot);
  auto safe = links_checked ? joiner_.Join(joined) : security::SafeJoinLexical(dest_, joined);
  if (!safe) {
    return core::Fail(core::Annotate(
        ErrUnsafePath, fmt::format("{}: {}", QuoteName(name), RefusalText(safe.error()))));
  }
  return *safe;
}

core::Result<void> Extractor::CountEntry() {
  ++entries_;
  if (entries_ > max_files_) {
    return core::Fail(core::Annotate(ErrLimit, fmt::format("more than {} entries", max_files_)));
  }
  if (core::Error err = ctx_.Err()) return core::Fail(err);
  return {};
}

core::Result<void> Extractor::Declare(int64_t total) {
  total_ = total;
  if (total > limit_) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("the archive declares {} bytes, the limit is {}", total, limit_)));
  }
  return {};
}

core::Result<void> Extractor::File(std::string_view name, uint32_t mode, int64_t size,
                                   FileTime mtime, Reader& data) {
  auto path = EntryPath(name, /*links_checked=*/false);
  if (!path && path.error() == ErrDestRoot) return {};
  if (!path) return core::Fail(path.error());
  if (auto r = CountEntry(); !r) return core::Fail(r.error());
  if (size > 0 && size > limit_ - written_) {
    return core::Fail(
        core::Annotate(ErrLimit, fmt::format("{} declares {} bytes, {} bytes left", QuoteName(name),
                                             size, limit_ - written_)));
  }
  std::string rel = core::RelFilePath(dest_, *path).value_or(*path);
  // Opened beneath the destination without following links, so a link swapped in after the
  // checks below cannot redirect the write. Tried first: when the exclusive open succeeds, every
  // folder on the way exists as a real folder and nothing is at the path, which is all the join's
  // link checks, the folder walk and the target check would find; any failure takes them and opens
  // again.
  auto fd = dest_dir_->Open(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    if (auto checked = EntryPath(name, /*links_checked=*/true); !checked)
      return core::Fail(checked.error());
    if (auto r = Mkdirs(Parent(*path)); !r) return core::Fail(r.error());
    if (auto r = PrepareTarget(*path); !r) return core::Fail(r.error());
    fd = dest_dir_->Open(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (!fd) {
    if (IsPathRefusal(fd.error())) {
      return core::Fail(core::Annotate(
          ErrUnsafePath, fmt::format("{}: {}", QuoteName(name), RefusalText(fd.error()))));
    }
    return core::Fail(fd.error());
  }
  created_.push_back({*path, false});
  if (!behind_) behind_ = std::make_unique<WriteBehind>();
  std::pair<char*, size_t> tail{nullptr, 0};
  core::Result<void> copied = Copy(fd->Get(), *path, name, data, tail);
  // The descriptor goes to the write-behind either way: it may still hold writes to it.
  behind_->Close(std::move(*fd), tail.first, tail.second, *path, name, copied.has_value(), mode,
                 mtime);
  if (!copied) {
    // A failure of the write-behind already names its own entry.
    if (copied.error() == behind_->FirstError()) return copied;
    return core::Fail(core::Wrap(copied.error(), QuoteName(name)));
  }
  files_.push_back(*path);
  return {};
}

core::Result<void> Extractor::Copy(int fd, const std::string& path, std::string_view name,
                                   Reader& data, std::pair<char*, size_t>& tail) {
  CtxReader reader(ctx_, data);
  while (true) {
    if (core::Error err = behind_->FirstError()) return core::Fail(err);
    char* buf = behind_->Take();
    // Filled whole, so that a hand-over (and the thread's wake-up) costs one per buffer, and a
    // small file's bytes go with its close.
    size_t filled = 0;
    core::Error err;
    while (filled < kCopyBuffer) {
      auto got = reader.Read(buf + filled, kCopyBuffer - filled);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) break;
      // Refused before writing, so the bytes on disk never pass the limit.
      if (static_cast<int64_t>(*got) > limit_ - written_) {
        err = core::Annotate(ErrLimit, fmt::format("more than {} bytes", limit_));
        break;
      }
      written_ += static_cast<int64_t>(*got);
      filled += *got;
    }
    if (err || filled < kCopyBuffer) {
      // A failed entry's file is removed: its last bytes need no write.
      if (!err && filled > 0) {
        tail = {buf, filled};
      } else {
        behind_->Give(buf);
      }
      Progress(false);
      if (err) return core::Fail(err);
      return {};
    }
    behind_->Write(fd, buf, filled, path, name);
    Progress(false);
  }
}

core::Result<void> Extractor::Dir(std::string_view name, uint32_t mode) {
  auto path = EntryPath(name, /*links_checked=*/true);
  if (!path && path.error() == ErrDestRoot) return {};
  if (!path) return core::Fail(path.error());
  if (auto r = CountEntry(); !r) return core::Fail(r.error());
  if (auto r = Mkdirs(*path); !r) return core::Fail(r.error());
  if (mode != 0) dir_modes_.push_back({*path, mode});
  return {};
}

core::Result<void> Extractor::Symlink(std::string_view name, std::string_view /*target*/) {
  return Skip(name, "symbolic links are not extracted");
}

core::Result<void> Extractor::Skip(std::string_view name, std::string_view reason) {
  if (auto r = CountEntry(); !r) return core::Fail(r.error());
  if (skipped_.size() < kMaxSkipLines) {
    skipped_.push_back(fmt::format("{}: {}", QuoteName(name), reason));
  }
  return {};
}

core::Result<void> Extractor::Mkdirs(const std::string& dir) {
  if (dir == dest_) return {};
  auto rel = core::RelFilePath(dest_, dir);
  if (!rel || *rel == ".." || rel->starts_with("../"))
    return core::Fail(core::Annotate(ErrUnsafePath, dir));
  std::string current = dest_;
  size_t pos = 0;
  while (pos <= rel->size()) {
    size_t slash = rel->find('/', pos);
    if (slash == std::string::npos) slash = rel->size();
    std::string_view element = std::string_view(*rel).substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    current += '/';
    current += element;
    struct stat st;
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (::stat(current.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
          if (ResolvesInside(current)) continue;
          return core::Fail(core::Annotate(
              ErrUnsafePath, current + " is a symbolic link leaving the destination"));
        }
      }
      return core::Fail(core::Annotate(ErrExists, current + " is not a directory"));
    }
    if (errno != ENOENT) return core::Fail(platform::Errno("lstat", current));
    if (::mkdir(current.c_str(), 0755) == 0) {
      created_.push_back({current, true});
    } else if (errno != EEXIST) {
      return core::Fail(platform::Errno("mkdir", current));
    }
  }
  return {};
}

bool Extractor::ResolvesInside(const std::string& path) {
  if (!real_dest_tried_) {
    real_dest_tried_ = true;
    char buf[PATH_MAX];
    if (::realpath(dest_.c_str(), buf) != nullptr) real_dest_ = buf;
  }
  if (real_dest_.empty()) return false;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  return security::IsWithin(real_dest_, buf);
}

core::Result<void> Extractor::PrepareTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(platform::Errno("lstat", path));
  }
  if (S_ISDIR(st.st_mode) || !opts_.overwrite) return core::Fail(core::Annotate(ErrExists, path));
  // A file this extraction wrote itself (a name repeated in the archive) has no earlier content to
  // keep: cleanup removes the path anyway.
  bool ours = std::any_of(created_.begin(), created_.end(),
                          [&](const CreatedPath& c) { return !c.dir && c.path == path; });
  if (ours) {
    if (::unlink(path.c_str()) != 0) return core::Fail(platform::Errno("remove", path));
    return {};
  }
  // The user's file is moved aside rather than removed, so a failing extraction can put it back.
  std::string parent = Parent(path);
  for (int attempt = 0;; ++attempt) {
    std::string moved = parent + "/." + BaseOf(path) + ".replaced-" + RandomSuffix();
    if (RenameNoReplace(path, moved) == 0) {
      set_aside_.push_back({path, moved});
      return {};
    }
    if (errno != EEXIST || attempt >= 8) return core::Fail(platform::Errno("rename", path));
  }
}

core::Result<void> Extractor::Finish() {
  if (behind_) {
    if (auto r = behind_->Wait(); !r) return core::Fail(r.error());
  }
  std::stable_sort(dir_modes_.begin(), dir_modes_.end(),
                   [](const PendingMode& a, const PendingMode& b) {
                     return a.path.size() > b.path.size();
                   });
  for (const PendingMode& pending : dir_modes_) {
    ::chmod(pending.path.c_str(), (pending.mode & 0755) | 0700);
  }
  for (const SetAside& aside : set_aside_) ::unlink(aside.moved.c_str());
  set_aside_.clear();
  return {};
}

void Extractor::Cleanup() {
  // Nothing is removed while the write-behind may still write to it.
  if (behind_) (void)behind_->Wait();
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (it->dir) {
      ::chmod(it->path.c_str(), 0700);
      ::rmdir(it->path.c_str());
    } else {
      ::unlink(it->path.c_str());
    }
  }
  for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it) {
    RenameNoReplace(it->moved, it->original);
  }
  created_.clear();
  files_.clear();
  set_aside_.clear();
}

void Extractor::Progress(bool final) {
  if (!opts_.progress) return;
  if (!final && written_ - last_prog_ < kProgressStep) return;
  last_prog_ = written_;
  opts_.progress(written_, total_);
}

}  // namespace dovrik::archive::internal
