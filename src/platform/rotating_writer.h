// A log file: a LogWriter that appends whole lines to one file and, when a line would
// take the file past its size bound, renames it to "<stem>-<local time>.<ext>" (the time written as
// 2026-12-16T00-39-12.123) and starts a new one. At most max_backups rotated files stay; rotated
// files older than max_age go at each rotation. Rotated files are not compressed.
//
// Thread-safety: Write and Close may be called from any thread; mu_ serialises them, the rotation
// included.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

inline constexpr int64_t kLogMaxSize = int64_t{10} << 20;
inline constexpr int kLogMaxBackups = 5;
inline constexpr core::Duration kLogMaxAge = std::chrono::hours(24 * 30);

struct RotationOptions {
  int64_t max_size = kLogMaxSize;
  int max_backups = kLogMaxBackups;
  core::Duration max_age = kLogMaxAge;
  const core::Clock* clock = nullptr;  // null: the system clock; names its rotated files
};

class RotatingFileWriter final : public core::LogWriter {
 public:
  // Opens (creating, 0600) path for appending. Error: "open <path>: ...".
  [[nodiscard]] static core::Result<std::shared_ptr<RotatingFileWriter>> Open(
      std::string path, RotationOptions options = {});
  ~RotatingFileWriter() override;

  // Appends line, rotating first when it would pass the size bound (a line longer than the bound
  // goes whole into a fresh file). Errors: "log file closed", the write or rotation failure.
  core::Result<void> Write(std::string_view line) override;
  // Closes the file; later writes fail. Repeated calls do nothing.
  core::Result<void> Close();

  // The name a rotation at t gives (in the file's folder).
  std::string BackupName(core::Time t) const;

 private:
  RotatingFileWriter(std::string path, RotationOptions options);
  core::Result<void> RotateLocked();
  // Removes the rotated files beyond max_backups (oldest first) and those past max_age.
  void PruneLocked();
  core::Result<void> OpenLocked();

  // Set at construction.
  const std::string path_;
  std::string dir_, stem_, ext_;  // "<dir>/<stem><ext>"
  const RotationOptions opts_;
  const core::Clock& clock_;

  std::mutex mu_;  // guards the members below
  platform::UniqueFd fd_;
  int64_t size_ = 0;
  bool closed_ = false;
};

}  // namespace dovrik::platform
