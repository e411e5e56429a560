#include "archive/internal/rar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include "archive/archive.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/libarchive_entry.h"
#include "archive/internal/rar_headers.h"
#include "archive/internal/rar_tool.h"
#include "archive/internal/volumes.h"
#include "platform/sys_error.h"

namespace dovrik::archive::internal {

namespace {

constexpr uint64_t kMaxRarDictionary = uint64_t{1} << 30;

// The kinds of libarchive's RAR failures that the mapping tells apart; libarchive gives most of
// them only as text. Each is carried with libarchive's own message (WithMessage).
const core::Error kRarBadChecksum = core::Error::New("bad file checksum");
const core::Error kRarNeedsFeature = core::Error::New("unsupported RAR feature");
const core::Error kRarEncrypted = core::Error::New("encrypted RAR data");

bool Says(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

core::Error RarReaderError(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string message = text ? text : "unknown RAR reader error";
  int code = archive_errno(a);
  if (code == ENOENT || code == EACCES || code == EPERM || code == EIO || code == ENOSPC) {
    return platform::Errno(message, "", code);
  }
  // "File CRC error" (RAR 4); "Checksum error: CRC32" and "Checksum error: BLAKE2" (RAR 5).
  if (Says(message, "File CRC error") || message.starts_with("Checksum error")) {
    return core::WithMessage(kRarBadChecksum, message);
  }
  if (Says(message, "ncryption")) return core::WithMessage(kRarEncrypted, message);
  // The dictionary above 64 MiB, compression methods, filters, host systems, unknown sizes.
  if ((Says(message, "nsupported") && !Says(message, "block header size")) ||
      Says(message, "not supported") || Says(message, "support unavailable") ||
      Says(message, "No support")) {
    return core::WithMessage(kRarNeedsFeature, message);
  }
  return BadDataError(message);
}

core::Error EncryptionRefusalError(const Extractor& writer, const std::string& detail) {
  if (writer.Opts().password.empty()) return core::Annotate(ErrPasswordRequired, detail);
  return core::Annotate(ErrUnsupported, "encrypted RAR archives are not supported");
}

core::Error SetContinuesError(const std::vector<std::string>& volumes) {
  return core::Annotate(ErrMissingVolume,
                        fmt::format("the set continues after {}", BaseOfPath(volumes.back())));
}

core::Error MapRarError(const Extractor& writer, core::Error err, const RarScan& scan,
                        const std::vector<std::string>& volumes) {
  if (!err) return err;
  // libarchive meets the end of the volumes it was given as damage, an early end, or (RAR 5) a
  // quiet end of the entry that the length check finds short.
  if (scan.continues && (core::Is(err, ErrCorrupted) || core::Is(err, ErrBadData) ||
                         core::Is(err, ErrUnexpectedEnd))) {
    return SetContinuesError(volumes);
  }
  int code = platform::ErrnoOf(err);
  if (core::Is(err, ErrUnsafePath) || core::Is(err, ErrLimit) || core::Is(err, ErrExists) ||
      core::Is(err, ErrCorrupted) || core::Is(err, ErrPasswordRequired) ||
      core::Is(err, ErrWrongPassword) || core::Is(err, ErrUnsupported) ||
      core::Is(err, ErrMissingVolume) || code == EACCES || code == EPERM) {
    return err;
  }
  if (core::Is(err, kRarEncrypted)) return EncryptionRefusalError(writer, err.Message());
  bool password = !writer.Opts().password.empty();
  if (core::Is(err, kRarBadChecksum) || core::Is(err, ErrChecksumMismatch))
    return ChecksumError(password, err);
  if (code == ENOENT) return core::Annotate(ErrMissingVolume, err.Message());
  if (core::Is(err, kRarNeedsFeature)) return core::Annotate(ErrUnsupported, err.Message());
  if (core::Is(err, ErrBadData) || core::Is(err, ErrUnexpectedEnd)) {
    return core::Annotate(ErrCorrupted, err.Message());
  }
  return err;
}

// The header walk's record of the entry libarchive is on: both list the file headers in order,
// so it is the next one, or one of the few after it, of that name. The window keeps a walk that
// disagrees from costing a search per entry.
const RarHeader* FindHeader(const RarScan& scan, size_t& cursor, const std::string& name) {
  for (size_t i = cursor; i < scan.entries.size() && i < cursor + 4; ++i) {
    if (scan.entries[i].name == name) {
      cursor = i + 1;
      return &scan.entries[i];
    }
  }
  return nullptr;
}

core::Result<void> ExtractRarEntry(Extractor& writer, struct archive* a, struct archive_entry* e,
                                   const RarHeader* header) {
  std::string name = EntryName(e);
  if (archive_entry_is_encrypted(e) || (header && header->encrypted)) {
    return core::Fail(
        EncryptionRefusalError(writer, fmt::format("{} is encrypted", QuoteName(name))));
  }
  int link = header ? header->link_type : 0;
  if (link == kRarLinkUnix) return writer.Symlink(name, header->link_target);
  if (link == kRarLinkHard || link == kRarLinkCopy) return writer.Skip(name, "hard link");
  if (link != 0) return writer.Skip(name, "Windows symbolic link or junction");
  // Without the walk's record (it stopped early), libarchive's view of the entry.
  if (archive_entry_hardlink(e) != nullptr) return writer.Skip(name, "hard link");
  mode_t type = archive_entry_filetype(e);
  uint32_t mode = archive_entry_perm(e);
  if (type == AE_IFDIR) return writer.Dir(name, mode);
  if (type == AE_IFLNK) {
    if (const char* target = archive_entry_symlink(e)) return writer.Symlink(name, target);
    auto target = ReadLinkData(a, RarReaderError);
    if (!target) return core::Fail(target.error());
    return writer.Symlink(name, *target);
  }
  LibarchiveData data(a, RarReaderError);
  int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  if (!header) return writer.File(name, mode, size, EntryMTime(e), data);
  // libarchive 3.6 checks no CRC-32 of stored RAR 5 entries, nor of some stored RAR 4 ones.
  CheckReader checked(data, header->crc, header->has_crc, header->size, nullptr);
  return writer.File(name, mode, size, EntryMTime(e), checked);
}

}  // namespace

core::Result<void> ExtractRar(Extractor& writer, const std::string& path,
                              std::vector<std::string>& volumes) {
  volumes = SiblingVolumes(path, "rar");
  RarScan scan = ScanRarHeaders(volumes, static_cast<size_t>(writer.MaxFiles()) + 1);
  // Refused before anything is written.
  if (scan.headers_encrypted) {
    return core::Fail(EncryptionRefusalError(writer, "the archive's headers are encrypted"));
  }
  for (const RarHeader& header : scan.entries) {
    if (header.encrypted) {
      return core::Fail(
          EncryptionRefusalError(writer, fmt::format("{} is encrypted", QuoteName(header.name))));
    }
    // libarchive 3.6 stops at 64 MiB by itself; this holds whatever a later one allows.
    if (header.dictionary > kMaxRarDictionary) {
      return core::Fail(core::Annotate(
          ErrUnsupported,
          fmt::format("{} needs a dictionary of {} bytes, the limit is {}", QuoteName(header.name),
                      header.dictionary, kMaxRarDictionary)));
    }
  }
  if (NeedsRarTool(scan)) {
    auto r = ExtractRarWithTool(writer, volumes, scan);
    if (!r) return core::Fail(MapRarError(writer, r.error(), scan, volumes));
    return {};
  }
  auto a = OpenVolumes(volumes, {archive_read_support_format_rar, archive_read_support_format_rar5},
                       RarReaderError);
  if (!a) return core::Fail(MapRarError(writer, a.error(), scan, volumes));
  size_t cursor = 0;
  while (true) {
    if (core::Error err = writer.Ctx().Err()) return core::Fail(err);
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) {
      // libarchive stops quietly at the end of the volumes it has, even where the set goes on.
      if (scan.continues) return core::Fail(SetContinuesError(volumes));
      // libarchive takes a block cut short for the end of the archive.
      if (!scan.cut.empty()) {
        return core::Fail(
            core::Annotate(ErrCorrupted, fmt::format("{} is cut short", BaseOfPath(scan.cut))));
      }
      return {};
    }
    if (rc < ARCHIVE_WARN)
      return core::Fail(MapRarError(writer, RarReaderError(a->get()), scan, volumes));
    const RarHeader* header = FindHeader(scan, cursor, EntryName(e));
    if (auto r = ExtractRarEntry(writer, a->get(), e, header); !r) {
      return core::Fail(MapRarError(writer, r.error(), scan, volumes));
    }
  }
}

}  // namespace dovrik::archive::internal
