// Opening the part file (fresh, taken over from a saved state, or restarted over a stale one) and
// saving the resume state while the transfer runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/sys_error.h"
#include "protocol/xfer/internal/engine.h"
#include "security/safe_path.h"

namespace dovrik::xfer::internal {

using core::ErrorKind;

core::Result<void> Engine::OpenFile(const core::Settings& settings) {
  if (p_.file_name.empty() || !CleanName(p_.file_name)) {
    p_.file_name = security::SanitizeFilename(
        p_.file_name, static_cast<int>(settings.security.max_filename_length));
  }
  auto target = SafeJoin(p_.job.temp_dir, p_.file_name);
  if (!target) {
    return core::Fail(
        core::NewError(ErrorKind::kUnsafePath, "write", "invalid output name", target.error()));
  }
  path_ = *target;

  std::optional<State> decoded;
  if (!p_.job.state.empty()) {
    std::string_view bytes(reinterpret_cast<const char*>(p_.job.state.data()),
                           p_.job.state.size());
    auto st = DecodeState(bytes);
    if (!st) {
      Log(core::Level::kWarn, "discarding unreadable resume state",
          {{"error", st.error().Message()}});
    } else {
      decoded = std::move(*st);
    }
    if (decoded && Resume(path_, decoded)) return {};
    Plan();
    if (auto r = Restart(decoded); !r) return r;
  } else {
    Plan();
  }

  std::string mode = settings.downloads.preallocate == "none" ? "none" : "sparse";
  auto file = segfile::PartFile::Create(path_, size_, mode);
  if (!file) return core::Fail(core::Error(ClassifyLocal(file.error(), "write")));
  file_ = std::move(*file);
  return {};
}

bool Engine::Resume(const std::string& target, std::optional<State>& decoded) {
  const State& st = *decoded;
  auto old = Validate(st, p_.proto, p_.resource, p_.job.temp_dir, p_.remote);
  if (!old) {
    Log(core::Level::kWarn, "restarting transfer from scratch",
        {{"reason", old.error().Message()}});
    return false;
  }
  std::string path = target;
  const std::string wanted = p_.file_name;
  if (*old != target) {
    ::unlink(target.c_str());
    if (::rename(old->c_str(), target.c_str()) != 0) {
      // The old name stays in use: the result carries it.
      p_.file_name = st.file;
      path = *old;
    }
  }
  struct stat info {};
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool regular = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fd >= 0) ::close(fd);
  std::unique_ptr<segfile::PartFile> file;
  if (regular) {
    // Taken over as it is: neither cut nor preallocated.
    auto opened = segfile::PartFile::Open(path, -1, "none");
    if (opened) file = std::move(*opened);
  }
  if (!file) {
    Log(core::Level::kWarn, "restarting transfer from scratch",
        {{"reason", "cannot reopen partial file"}});
    p_.file_name = wanted;
    return false;
  }
  if (st.size >= 0) file->SetSize(st.size);
  file_ = std::move(file);
  path_ = path;

  int64_t downloaded = 0, max_index = -1;
  segs_.clear();
  for (const auto& saved : st.segments) {
    Seg seg;
    seg.s.index = saved.index;
    seg.s.start = saved.start;
    seg.s.end = saved.end;
    seg.s.done = saved.done;
    seg.s.source = p_.host;
    seg.last_done = saved.done;
    downloaded += saved.done;
    max_index = std::max(max_index, saved.index);
    segs_.push_back(std::move(seg));
  }
  next_index_ = max_index + 1;
  Log(core::Level::kInfo, "resuming transfer",
      {{"downloaded", std::to_string(downloaded)}, {"size", std::to_string(st.size)}});
  return true;
}

core::Result<void> Engine::Restart(const std::optional<State>& decoded) {
  {
    std::lock_guard save_lock(save_mu_);
    if (auto r = PersistLocked(Snapshot()); !r) {
      auto te = core::NewError(ErrorKind::kIO, "write", "cannot replace the previous resume state",
                               r.error());
      te->retryable = true;
      return core::Fail(core::Error(te));
    }
  }
  if (decoded && decoded->file != p_.file_name && !decoded->file.empty() &&
      CleanName(decoded->file)) {
    if (auto old = SafeJoin(p_.job.temp_dir, decoded->file)) ::unlink(old->c_str());
  }
  return {};
}

State Engine::Snapshot() {
  State st;
  {
    std::lock_guard lock(mu_);
    st.proto = p_.proto;
    st.resource = p_.resource;
    st.file = p_.file_name;
    st.size = p_.remote.size;
    st.mod_time = p_.remote.mod_time;
    st.resumable = resumable_;
    for (const auto& seg : segs_) {
      core::Segment copy = seg.s;
      copy.active = false;
      copy.speed = 0;
      copy.source.clear();
      st.segments.push_back(std::move(copy));
    }
  }
  std::sort(st.segments.begin(), st.segments.end(),
            [](const core::Segment& a, const core::Segment& b) { return a.start < b.start; });
  if (st.size < 0 && st.segments.size() == 1) st.segments[0].end = -1;
  return st;
}

core::Result<void> Engine::PersistLocked(const State& st) {
  std::string json = EncodeState(st);
  return rep_->SaveState(core::Bytes(json.begin(), json.end()));
}

void Engine::Save(bool force) {
  if (!resumable_) return;
  std::lock_guard save_lock(save_mu_);
  bool was_dirty;
  {
    std::lock_guard lock(mu_);
    was_dirty = dirty_;
    dirty_ = false;
  }
  if (!was_dirty && !force) return;
  State st = Snapshot();
  // The recorded progress must never be ahead of the data on the disk.
  if (auto r = file_->Sync(); !r) {
    if (core::Is(r.error(), segfile::ErrPartFileClosed)) return;
    MarkDirty();
    Log(core::Level::kWarn, "cannot sync partial file, resume state not saved",
        {{"error", r.error().Message()}});
    return;
  }
  if (auto r = PersistLocked(st); !r) {
    MarkDirty();
    Log(core::Level::kWarn, "cannot save resume state", {{"error", r.error().Message()}});
  }
}

}  // namespace dovrik::xfer::internal
