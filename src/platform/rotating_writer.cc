/*
 * Appends log lines to a file and moves it aside when the next line would not fit. Write compares
 * size_ with the bound and calls RotateLocked, which closes, renames, reopens and then prunes. A
 * rotated file's age is known only from its name: BackupName writes the time and StampOf reads it
 * back for PruneLocked, so the two formats must change together. The methods ending in Locked
 * expect mu_ to be held.
 */
#include "platform/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/sys_error.h"

namespace dovrik::platform {

namespace fs = std::filesystem;

namespace {

// The time of a rotated file's name ("<stem>-2026-12-16T00-39-12.123<ext>"), read as local time;
// none when the name is not one.
std::optional<core::Time> StampOf(const std::string& name, const std::string& stem,
                                  const std::string& ext) {
  const std::string prefix = stem + "-";
  // 23 is the length of "2026-12-16T00-39-12.123". With stem "dovrik" and ".log" a name needs 7 +
  // 23 + 4 = 34 characters, so "dovrik-notes.log" drops out here.
  if (name.size() != prefix.size() + 23 + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext)) {
    return std::nullopt;
  }
  std::string stamp = name.substr(prefix.size(), 23);
  struct tm tm {};
  int ms = 0, used = 0;
  // The widths are upper limits, so shorter fields match too; %n, which is not among the 7
  // counted, shows whether the whole stamp was used.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
      used != 23) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11. The -1 lets
  // mktime work out whether daylight saving applied.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  time_t secs = ::mktime(&tm);
  if (secs == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

}  // namespace

// A clock given in options is kept by reference and must outlive the writer.
RotatingFileWriter::RotatingFileWriter(std::string path, RotationOptions options)
    : path_(std::move(path)),
      opts_(options),
      clock_(options.clock ? *options.clock : core::SystemClock()) {
  fs::path p(path_);
  dir_ = p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingFileWriter::~RotatingFileWriter() { (void)Close(); }

core::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Open(
    std::string path, RotationOptions options) {
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(path), options));
  // Declared after w, so on failure the lock is released before w's destructor calls Close, which
  // takes mu_ again.
  std::lock_guard lock(w->mu_);
  if (auto r = w->OpenLocked(); !r) return core::Fail(r.error());
  return w;
}

core::Result<void> RotatingFileWriter::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(platform::Errno("open", path_));
  fd_.Reset(fd);
  struct stat st {};
  // An existing file is continued, so what it already holds counts towards the bound.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return {};
}

std::string RotatingFileWriter::BackupName(core::Time t) const {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // to_time_t may round up
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                t - std::chrono::system_clock::from_time_t(secs))
                .count();
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem_, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ext_);
}

core::Result<void> RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(core::Error::New("log file closed"));
  // An empty file is never rotated, so an overlong line cannot leave an empty backup. With a bound
  // of 20, 11 + 9 bytes still fit, and 5 more rotate.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.max_size) {
    if (auto r = RotateLocked(); !r) return r;
  }
  size_t done = 0;
  // write may take only part of the line; the rest follows in the next round.
  while (done < line.size()) {
    ssize_t n = ::write(fd_.Get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("write", path_));
    }
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

core::Result<void> RotatingFileWriter::RotateLocked() {
  fd_.Reset();
  // Two rotations within one millisecond must not overwrite the first one's file.
  core::Time t = clock_.Now();
  std::string target;
  std::error_code ec;
  // If the name ending .123 is taken, .124 is tried, which also keeps the names in order of
  // rotation.
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    target = (fs::path(dir_) / BackupName(t)).string();
    if (!fs::exists(target, ec)) break;
  }
  // ENOENT means the log was removed from outside: there is nothing to keep, and OpenLocked makes
  // a new file.
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    // Built before reopening, which could change errno.
    core::Error err = platform::Errno("rename", path_);
    // Keep logging into the old file rather than losing records.
    if (auto r = OpenLocked(); !r) return core::Fail(r.error());
    return core::Fail(err);
  }
  if (auto r = OpenLocked(); !r) return core::Fail(r.error());
  PruneLocked();
  return {};
}

void RotatingFileWriter::PruneLocked() {
  struct Backup {
    core::Time t;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (auto t = StampOf(e.path().filename().string(), stem_, ext_)) {
      backups.push_back({*t, e.path()});
    }
  }
  // Newest first, so i is the number of newer backups: with max_backups 5, index 5 is the first to
  // go.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const core::Time cutoff = clock_.Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A bound of zero or less switches that rule off.
    bool surplus = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool old = opts_.max_age > core::Duration::zero() && backups[i].t < cutoff;
    // A failed removal is ignored and does not fail the write; the file is considered again at the
    // next rotation.
    if (surplus || old) fs::remove(backups[i].path, ec);
  }
}

core::Result<void> RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!fd_) return {};
  return fd_.Close(path_);
}

}  // namespace dovrik::platform
