/*
 * Extracts a 7z set in two passes over libarchive. CheckUpFront reads the headers alone, applies
 * the limits and looks for encryption; ExtractEntries then reopens the set and hands its entries
 * to the writer. When the first pass meets encryption and a password was given, it returns
 * kNeedsTool, and Extract7z runs Extract7zWithTool in place of the second pass. Failures inside
 * libarchive begin as ReaderError's results and leave through Map7zError, which turns them into
 * the errors that callers test for.
 */
#include "archive/internal/seven_zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <re2/re2.h>

#include "archive/archive.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/libarchive_entry.h"
#include "archive/internal/patterns.h"
#include "archive/internal/volumes.h"
#include "archive/internal/seven_zip_tool.h"
#include "archive/internal/zip_reader.h"
#include "platform/sys_error.h"

namespace dovrik::archive::internal {

namespace {

// The up-front pass found encryption and a password was given: 7zz must do the extraction.
const core::Error kNeedsTool = core::Error::New("encrypted 7z archive");

using ArchivePtr = ArchiveReadPtr;

// libarchive's own failures, told apart by their text where it offers no code.
core::Error ReaderError(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string message = text ? text : "unknown 7-Zip reader error";
  int code = archive_errno(a);
  // Errors of the file system (a volume that cannot be opened or read) keep their errno.
  if (code == ENOENT || code == EACCES || code == EPERM || code == EIO || code == ENOSPC) {
    return platform::Errno(message, "", code);
  }
  // A checksum failure shows only in the message. What remains counts as damaged data, which
  // Map7zError sorts further by its text.
  if (message.find("bad CRC") != std::string::npos) {
    return core::WithMessage(ErrChecksumMismatch, message);
  }
  return BadDataError(message);
}

bool Encrypted(const std::string& message) { return message.find("encrypted") != std::string::npos; }

// The order of the tests matters. Errors that already have their final meaning pass first, and
// encryption is tested before split, so a wrong password on a split set is not reported as a
// missing volume.
core::Error Map7zError(const Extractor& writer, core::Error err, bool split) {
  if (!err) return err;
  int code = platform::ErrnoOf(err);
  if (core::Is(err, ErrUnsafePath) || core::Is(err, ErrLimit) || core::Is(err, ErrExists) ||
      core::Is(err, ErrCorrupted) || core::Is(err, ErrPasswordRequired) ||
      core::Is(err, ErrWrongPassword) || core::Is(err, ErrUnsupported) || code == EACCES ||
      code == EPERM) {
    return err;
  }
  bool password = !writer.Opts().password.empty();
  if (core::Is(err, ErrChecksumMismatch)) return ChecksumError(password, err);
  if (core::Is(err, ErrBadData) || core::Is(err, ErrUnexpectedEnd)) {
    if (Encrypted(err.Message())) {
      return core::Annotate(password ? ErrWrongPassword : ErrPasswordRequired, err.Message());
    }
    // When a volume is absent or short, the joined stream just looks damaged, so a split set gets
    // a message that names both causes. The same damage in a single file is ErrCorrupted.
    if (split) {
      return core::WithMessage(ErrMissingVolume, fmt::format("{} (or corrupted archive): {}",
                                                             ErrMissingVolume.Message(),
                                                             err.Message()));
    }
    return core::Annotate(ErrCorrupted, err.Message());
  }
  return err;
}

core::Result<ArchivePtr> Open(const std::vector<std::string>& volumes) {
  return OpenVolumes(volumes, {archive_read_support_format_7zip}, ReaderError);
}

// The first pass: entries counted and sizes summed from the headers alone (libarchive decodes
// nothing while only headers are read), and encryption found before anything is written.
core::Result<void> CheckUpFront(Extractor& writer, const std::vector<std::string>& volumes) {
  bool password = !writer.Opts().password.empty();
  // Encrypted headers stop libarchive before any entry.
  auto header_failure = [&](core::Error err) {
    // Without a password the error stays as it is, and Map7zError finds "encrypted" in its text
    // and reports ErrPasswordRequired.
    return core::Fail(password && Encrypted(err.Message()) ? kNeedsTool : err);
  };
  auto a = Open(volumes);
  if (!a) return header_failure(a.error());
  int64_t count = 0;
  uint64_t total = 0;
  std::string encrypted_name;
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through; only codes below ARCHIVE_WARN, such as ARCHIVE_FATAL, end the
    // pass.
    if (rc < ARCHIVE_WARN) return header_failure(ReaderError(a->get()));
    ++count;
    // An entry without a declared size adds 0 here, so the total can be lower than what is really
    // extracted.
    uint64_t size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    if (size > kMaxZipEntryBytes) {
      return core::Fail(core::Annotate(
          ErrLimit, fmt::format("{} declares {} bytes", QuoteName(EntryName(e)), size)));
    }
    total += size;
    if (encrypted_name.empty() && archive_entry_is_encrypted(e)) encrypted_name = EntryName(e);
  }
  // Checked after the loop so that the message can give the full count. Folders count as well: one
  // folder, a file in it and a file beside it make 3.
  if (count > writer.MaxFiles()) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("{} entries, the limit is {}", count, writer.MaxFiles())));
  }
  if (!encrypted_name.empty()) {
    if (writer.Opts().password.empty()) {
      return core::Fail(core::Annotate(ErrPasswordRequired,
                                       fmt::format("{} is encrypted", QuoteName(encrypted_name))));
    }
    return core::Fail(kNeedsTool);
  }
  return writer.Declare(static_cast<int64_t>(total));
}

core::Result<void> ExtractEntries(Extractor& writer, const std::vector<std::string>& volumes) {
  // A libarchive handle only moves forward and the first pass has used its own up, so the set is
  // opened again.
  auto a = Open(volumes);
  if (!a) return core::Fail(a.error());
  while (true) {
    if (core::Error err = writer.Ctx().Err()) return core::Fail(err);
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return core::Fail(ReaderError(a->get()));
    std::string name = EntryName(e);
    mode_t type = archive_entry_filetype(e);
    uint32_t mode = archive_entry_perm(e);
    core::Result<void> done;
    // A trailing slash makes the entry a folder whatever its type says. The test for an empty name
    // must come first, since back() needs at least one character.
    if (type == AE_IFDIR || (!name.empty() && name.back() == '/')) {
      done = writer.Dir(name, mode);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      std::string link = target ? target : "";
      // When the header carries no target, the link's target is read from the entry's data.
      if (!target) {
        auto data = ReadLinkData(a->get(), ReaderError);
        if (!data) return core::Fail(data.error());
        link = std::move(*data);
      }
      done = writer.Symlink(name, link);
    } else {
      // libarchive checks the stored CRC-32 itself ("7-Zip bad CRC").
      LibarchiveData data(a->get(), ReaderError);
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
      done = writer.File(name, mode, size, EntryMTime(e), data);
    }
    if (!done) return done;
  }
}

}  // namespace

core::Result<void> Extract7z(Extractor& writer, const std::string& path,
                             std::vector<std::string>& volumes) {
  std::string base = BaseOfPath(path);
  bool split = RE2::FullMatch(base, SevenZipPattern());
  // Filled before the first check, so the caller has the list even when that check fails.
  volumes = SiblingVolumes(path, "7z");
  if (auto r = CheckUpFront(writer, volumes); !r) {
    // kNeedsTool is a signal between the passes and not a result: the tool's own outcome takes its
    // place, and other errors go on to be mapped.
    auto done =
        r.error() == kNeedsTool ? Extract7zWithTool(writer, volumes, split) : core::Result<void>(r);
    if (!done) return core::Fail(Map7zError(writer, done.error(), split));
    return {};
  }
  auto done = ExtractEntries(writer, volumes);
  if (!done) return core::Fail(Map7zError(writer, done.error(), split));
  return {};
}

}  // namespace dovrik::archive::internal
