// Safe extraction of one archive file or volume set into a folder: zip, tar (plain or compressed),
// single gz/bz2/xz/zst streams, RAR and 7z. Entries never land outside the destination, links and
// special files are never created, and the bytes and entries written stay within limits; a failed
// extraction removes everything it created and puts back files it replaced.
//
// Called by the automation's extract action and the media tool installer. The package keeps no
// state between calls; every function may be called from several threads at once on different
// archives. Extract runs on its caller's thread, with one thread of its own that writes the files'
// bytes and has ended when Extract returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::archive {

// The sentinels; the package's messages begin with their text, then ": " and the detail.
extern const core::Error ErrNotSupported;      // "archive: not a supported archive"
extern const core::Error ErrUnsupported;       // "archive: unsupported archive feature"
extern const core::Error ErrPasswordRequired;  // "archive: password required"
extern const core::Error ErrWrongPassword;     // "archive: wrong password"
extern const core::Error ErrLimit;             // "archive: extraction limit exceeded"
extern const core::Error ErrUnsafePath;        // "archive: unsafe entry path"
extern const core::Error ErrCorrupted;         // "archive: corrupted archive"
extern const core::Error ErrMissingVolume;     // "archive: missing volume"
extern const core::Error ErrExists;            // "archive: destination file already exists"
// An entry naming the destination itself; the writer ignores such entries, so it never leaves the
// package.
extern const core::Error ErrDestRoot;  // "archive: entry designates the destination root"

struct Options {
  std::string password;  // for encrypted entries; empty: none
  // Ceiling on the bytes written; <= 0: 64 GiB, or 50 x the volumes' size.
  int64_t max_total_bytes = 0;
  int64_t max_files = 0;   // ceiling on the entries counted; <= 0: 100,000
  bool overwrite = false;  // whether an existing file at an entry's path may be replaced
  // Called on the extracting thread at least 1 MiB apart and once at the end: bytes written so far
  // and the total the archive declared (-1 when it declares none).
  std::function<void(int64_t written, int64_t total)> progress;
};

struct ExtractResult {
  std::vector<std::string> files;  // absolute paths of the regular files written, in order
  int64_t bytes = 0;
  // "zip", "7z", "rar", "tar", "gz", "bz2", "xz", "zst", or "tar." and the compression.
  std::string format;
  std::vector<std::string> volumes;  // absolute paths of the volume files read
  std::vector<std::string> skipped;  // "<quoted name>: <reason>", at most 1000 lines
};

// The detail of every error Extract returns: the format detected before the failure (empty when it
// was not known yet). The error's text and identity are its cause's; find it with core::As.
struct ExtractError final : core::ErrorDetail {
  ExtractError(std::string format_name, core::Error cause_error)
      : format(std::move(format_name)), cause(std::move(cause_error)) {}
  std::string Message() const override { return cause.Message(); }
  core::Error Cause() const override { return cause; }

  std::string format;
  core::Error cause;
};

// Extracts the archive at source (any volume of a set) into dest, which is created when missing.
// On failure the error carries an ExtractError with the format, and everything the call created is
// gone. A cancelled context gives its own error, followed by the failure it caused in
// parentheses.
[[nodiscard]] core::Result<ExtractResult> Extract(const core::Context& ctx, const std::string& source,
                                                  const std::string& dest, const Options& options);

// The first volume of the set that path belongs to (path itself for a single archive), after
// checking that it exists, is a regular file and holds a known format. A ".rNN" volume whose .rar
// file is missing fails with ErrMissingVolume.
[[nodiscard]] core::Result<std::string> FirstVolume(const std::string& path);

// Whether the base name is the first volume of its set, by the name alone; a name of no set is its
// own first volume.
bool IsFirstVolume(const std::string& name);

// A folder name for extracting the archive at path: the set's name without volume and archive
// suffixes, "extracted" when nothing usable is left.
std::string BaseName(const std::string& path);

// Read-only look into a zip without extracting it, for telling zip-based formats apart.
//
// Random access to the zip's bytes: exactly n bytes from offset into out; false when they cannot
// all be read.
using ReadAtFunc = std::function<bool(int64_t offset, size_t n, std::string& out)>;

// The central directory of one zip (Zip64 included), read once. It keeps a reference to the
// reader it was opened with, which must outlive it. One thread at a time.
class ZipIndex {
 public:
  ZipIndex(ZipIndex&&) noexcept;
  ZipIndex& operator=(ZipIndex&&) noexcept;
  ~ZipIndex();

  // The member names as stored, in central-directory order (duplicates included).
  const std::vector<std::string>& Names() const;

  // The first `limit` bytes of the member at `index` of Names(), decompressed (fewer when the
  // member is shorter). Nothing beyond what those bytes need is read, so the member's checksum is
  // not verified. ErrPasswordRequired for an encrypted member, ErrUnsupported for an unknown
  // method, ErrCorrupted for damage.
  [[nodiscard]] core::Result<std::string> ReadPrefix(size_t index, size_t limit) const;

 private:
  struct Impl;
  explicit ZipIndex(std::unique_ptr<Impl> impl);
  friend core::Result<ZipIndex> OpenZipIndex(const ReadAtFunc& read_at, int64_t size,
                                             int64_t max_entries);

  std::unique_ptr<Impl> impl_;
};

// The directory of the zip of `size` bytes that read_at serves. More than max_entries members fail
// with ErrLimit before their records are read; a missing or damaged directory is ErrCorrupted.
[[nodiscard]] core::Result<ZipIndex> OpenZipIndex(const ReadAtFunc& read_at, int64_t size,
                                                  int64_t max_entries);

}  // namespace dovrik::archive
