// The extraction writer: the only code that touches the destination. Every format reader hands it
// one entry at a time; it turns stored names into safe paths under the destination, enforces the
// byte and entry ceilings, creates folders and files (never links or special files), copies entry
// data with cancellation and progress, notes skipped entries, and at the end either sets the
// folders' final modes or removes everything it created and puts back the files it set aside.
//
// One extractor serves one Extract call on that call's thread. The entries' bytes are written and
// their files closed by a thread of its own (the write-behind), which Finish, Cleanup and the
// destructor wait for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/internal/reader.h"
#include "core/context.h"
#include "core/error.h"
#include "security/safe_path.h"

namespace dovrik::archive::internal {

using FileTime = std::optional<std::chrono::system_clock::time_point>;

inline constexpr int64_t kDefaultByteLimit = int64_t{64} << 30;
inline constexpr int64_t kRatioMaxVolumes = 1'374'389'533;
inline constexpr int64_t kRatioMinLimit = int64_t{16} << 20;
inline constexpr int64_t kDefaultMaxFiles = 100'000;
inline constexpr size_t kCopyBuffer = 256 * 1024;
// Buffers handed to the write-behind at once, and how many wake it: enough that the decoder
// never waits on a write.
inline constexpr size_t kWriteBehindBuffers = 8;
inline constexpr size_t kWriteBehindBatch = 4;
inline constexpr int64_t kProgressStep = 1 << 20;
inline constexpr size_t kMaxSkipLines = 1000;

// "%q" of the stored name, cut after 200 bytes and followed by "...".
std::string QuoteName(std::string_view name);

// What a format reader hands its entries to, one at a time: the extraction writer below, or the
// entry walk of archive/entry_walk.h, whose caller writes what it picks itself.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // A regular file; size is the declared size (<= 0: none declared).
  [[nodiscard]] virtual core::Result<void> File(std::string_view name, uint32_t mode, int64_t size,
                                                FileTime mtime, Reader& data) = 0;
  [[nodiscard]] virtual core::Result<void> Dir(std::string_view name, uint32_t mode) = 0;
  [[nodiscard]] virtual core::Result<void> Symlink(std::string_view name,
                                                   std::string_view target) = 0;
  // An entry the reader does not extract, with the reason.
  [[nodiscard]] virtual core::Result<void> Skip(std::string_view name, std::string_view reason) = 0;
  // The sum of the entries' declared sizes, announced before the first entry.
  [[nodiscard]] virtual core::Result<void> Declare(int64_t total) = 0;
  virtual const core::Context& Ctx() const = 0;
  virtual const Options& Opts() const = 0;
  virtual int64_t MaxFiles() const = 0;
};

class WriteBehind;

class Extractor final : public EntryWriter {
 public:
  // Creates dest (absolute) and its missing parents; on failure nothing created remains.
  [[nodiscard]] static core::Result<std::unique_ptr<Extractor>> New(core::Context ctx,
                                                                    const std::string& dest,
                                                                    int64_t volumes_size,
                                                                    const Options& opts);
  ~Extractor();

  // Reader operations, one entry at a time.

  // A regular file; size is the declared size (<= 0: none declared). An entry naming the
  // destination itself succeeds at once, uncounted and unread.
  [[nodiscard]] core::Result<void> File(std::string_view name, uint32_t mode, int64_t size,
                                        FileTime mtime, Reader& data) override;
  // A folder, merged into an existing one; a non-zero mode is applied by Finish.
  [[nodiscard]] core::Result<void> Dir(std::string_view name, uint32_t mode) override;
  // A link: never created, only counted and noted.
  [[nodiscard]] core::Result<void> Symlink(std::string_view name, std::string_view target) override;
  // An entry the reader does not extract: counted and noted with the reason.
  [[nodiscard]] core::Result<void> Skip(std::string_view name, std::string_view reason) override;
  // The sum of the entries' declared sizes, announced before the first entry.
  [[nodiscard]] core::Result<void> Declare(int64_t total) override;

  const core::Context& Ctx() const override { return ctx_; }
  const Options& Opts() const override { return opts_; }
  int64_t MaxFiles() const override { return max_files_; }

  // After the reader succeeded: waits for the last writes (their failure is the extraction's),
  // then the folders' final modes, longest path first; files set aside for replacement are
  // deleted.
  [[nodiscard]] core::Result<void> Finish();
  // After any failure: removes what this extraction created, newest first, and restores files set
  // aside for replacement.
  void Cleanup();
  void Progress(bool final);

  const std::vector<std::string>& Files() const { return files_; }
  int64_t Written() const { return written_; }
  const std::vector<std::string>& Skipped() const { return skipped_; }
  int64_t Limit() const { return limit_; }

 private:
  struct CreatedPath {
    std::string path;
    bool dir;
  };
  struct PendingMode {
    std::string path;
    uint32_t mode;
  };
  // An existing file moved to a hidden sibling so that a failed extraction can put it back.
  struct SetAside {
    std::string original;
    std::string moved;
  };

  Extractor(core::Context ctx, std::string dest, const Options& opts);
  core::Result<void> EnsureDest();
  // The entry's path under dest_ by the name rules; links_checked adds SafeJoiner's link checks.
  core::Result<std::string> EntryPath(std::string_view name, bool links_checked);
  core::Result<void> CountEntry();
  core::Result<void> Mkdirs(const std::string& dir);
  bool ResolvesInside(const std::string& path);
  core::Result<void> PrepareTarget(const std::string& path);
  // The entry's data handed to the write-behind; the last part, not yet handed over, in tail.
  core::Result<void> Copy(int fd, const std::string& path, std::string_view name, Reader& data,
                          std::pair<char*, size_t>& tail);

  core::Context ctx_;
  std::string dest_;
  security::SafeJoiner joiner_;  // every entry's path, joined under dest_
  std::optional<security::BeneathRoot> dest_dir_;  // dest_, held open once it exists
  Options opts_;
  int64_t limit_ = 0;
  int64_t max_files_ = 0;
  int64_t total_ = -1;
  int64_t written_ = 0;
  int64_t entries_ = 0;
  std::vector<CreatedPath> created_;
  std::vector<std::string> files_;
  std::vector<std::string> skipped_;
  std::vector<PendingMode> dir_modes_;
  std::vector<SetAside> set_aside_;
  std::unique_ptr<WriteBehind> behind_;  // started by the first file
  int64_t last_prog_ = 0;
  std::string real_dest_;
  bool real_dest_tried_ = false;
};

}  // namespace dovrik::archive::internal
