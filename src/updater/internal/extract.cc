/*
 * Picks an unpacker from the first four bytes of the archive and lets a walker feed it entries one
 * at a time. For both formats an entry passes the same chain: a regular-file test, WantedEntry to
 * turn its archive path into a bare wanted name, then WriteEntry to copy it to disk. The Extracted
 * map built along the way is the result and also the record by which a second copy of a name is
 * noticed. Wanted names the archive lacks raise no error here, so a caller has to look for them in
 * the map.
 */
#include "updater/internal/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "updater/internal/write_all.h"

namespace dovrik::updater {
namespace {

constexpr size_t kExtractBuffer = 256 << 10;

core::Error CorruptedError(std::string message, core::Error cause = core::Error()) {
  return core::NewError(core::ErrorKind::kCorrupted, "extract", std::move(message),
                        std::move(cause));
}

core::Error TooManyError() { return CorruptedError("too many entries in the update archive"); }

// Masks off the permission bits, so 0100755 passes while folders and symbolic links do not, even
// when they bear a wanted name.
bool IsRegular(uint32_t mode) { return (mode & S_IFMT) == S_IFREG; }

// Tracks what a visit of the walk failed with, so the walk's own failures can be told apart.
struct Visit {
  core::Error failure;
  // Hands the result back unchanged, so the walker sees the same failure that is remembered here.
  core::Result<void> Keep(core::Result<void> done) {
    if (!done) failure = done.error();
    return done;
  }
};

core::Result<Extracted> ExtractTarGz(int fd, const std::string& dest,
                                     const std::set<std::string>& wanted) {
  Extracted out;
  Visit v;
  int headers = 0;
  auto walked = archive::WalkTarGz(
      fd, kMaxTarStreamBytes,
      [&](const archive::WalkEntry& e, archive::EntryData& data) -> core::Result<void> {
        // Counted before any filtering, so folders, links and unwanted files use up the limit too.
        // The 10,000th header fails; 9,999 pass.
        if (++headers >= kMaxArchiveEntries) return v.Keep(core::Fail(TooManyError()));
        if (!IsRegular(e.mode)) return {};
        std::string name = WantedEntry(e.name, wanted);
        if (name.empty()) return {};
        return v.Keep(WriteEntry(out, dest, name, e.size, data));
      });
  // Checked ahead of the walk's own result: otherwise a message such as "dovrik is too large"
  // would come out as "invalid tar data".
  if (v.failure) return core::Fail(v.failure);
  if (walked) return out;
  const core::Error& err = walked.error();
  if (core::Is(err, archive::ErrGzipHeader)) {
    return core::Fail(CorruptedError("invalid gzip data", err));
  }
  return core::Fail(CorruptedError("invalid tar data", err));
}

core::Result<Extracted> ExtractZip(int fd, int64_t size, const std::string& dest,
                                   const std::set<std::string>& wanted) {
  Extracted out;
  Visit v;
  auto walked = archive::WalkZip(
      fd, size, kMaxArchiveEntries,
      [&](const archive::WalkEntry& e, archive::EntryData& data) -> core::Result<void> {
        if (!IsRegular(e.mode)) return {};
        std::string name = WantedEntry(e.name, wanted);
        if (name.empty()) return {};
        // WriteEntry makes the same size test, but here it comes before the entry is opened.
        // Exactly 512 MiB is still accepted.
        if (e.size > kMaxExtractedBytes) {
          return v.Keep(core::Fail(CorruptedError(name + " is too large")));
        }
        if (auto r = data.Open(); !r) {
          return v.Keep(core::Fail(CorruptedError("invalid zip entry " + name, r.error())));
        }
        return v.Keep(WriteEntry(out, dest, name, e.size, data));
      });
  if (v.failure) return core::Fail(v.failure);
  if (walked) return out;
  // The walker does the counting for zip files, so its limit error is translated into the message
  // the tar path uses.
  if (core::Is(walked.error(), archive::ErrLimit)) return core::Fail(TooManyError());
  return core::Fail(CorruptedError("invalid zip data", walked.error()));
}

}  // namespace

std::string WantedEntry(std::string_view raw, const std::set<std::string>& wanted) {
  std::string name(raw);
  // Done before the checks below, so that "..\dovrik" is judged as "../dovrik" and refused.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return "";
  const std::string clean = core::CleanFilePath(name);
  // Tested after cleaning, when "a/../dovrik" has become plain "dovrik" and passes, while a path
  // that still leads upwards shows it at its front.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return "";
  // In "d/dovrik" the first slash is at 1 and no second follows, so the base is "dovrik".
  // "a/b/dovrik" has another at 3 and is refused. The base therefore holds no slash and names a
  // file directly in the destination.
  const size_t first = clean.find('/');
  if (first != std::string::npos && clean.find('/', first + 1) != std::string::npos) return "";
  const std::string base = first == std::string::npos ? clean : clean.substr(first + 1);
  return wanted.contains(base) ? base : "";
}

core::Result<void> WriteEntry(Extracted& extracted, const std::string& dest,
                              const std::string& name, int64_t size, archive::EntryData& data) {
  // "dovrik" and "x/dovrik" map to the same name. Without this test the second would fail at
  // O_EXCL below as an io error instead of a corrupted archive.
  if (extracted.contains(name)) {
    return core::Fail(CorruptedError("the update archive contains " + name + " twice"));
  }
  if (size > kMaxExtractedBytes) return core::Fail(CorruptedError(name + " is too large"));
  const std::string path = (std::filesystem::path(dest) / name).string();
  // O_EXCL also fails on a file left by an earlier attempt, so the destination must not already
  // hold the name.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) {
    core::Error cause = platform::Errno("create", path);
    return core::Fail(core::NewError(core::ErrorKind::kIO, "extract", cause.Message(), cause));
  }
  std::unique_ptr<char[]> buf(new char[kExtractBuffer]);
  // One byte of headroom exposes an entry longer than declared: with size 3 and 5 bytes of data,
  // the loop stops at 4 and the count check fails.
  const int64_t cap = size + 1;
  int64_t copied = 0;
  core::Error failure;
  while (copied < cap) {
    auto n =
        data.Read(buf.get(), static_cast<size_t>(std::min<int64_t>(kExtractBuffer, cap - copied)));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto r = WriteAll(fd.Get(), std::string_view(buf.get(), *n), path); !r) {
      failure = r.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  if (!failure && copied != size) {
    failure = core::Errorf("{}: {} bytes extracted, {} expected", name, copied, size);
  }
  if (!failure && ::fsync(fd.Get()) != 0) failure = platform::Errno("fsync", path);
  // Runs after a failed copy as well. Release gives up ownership first, so the destructor does not
  // close the descriptor a second time.
  if (::close(fd.Release()) != 0 && !failure) failure = platform::Errno("close", path);
  if (failure) return core::Fail(CorruptedError(failure.Message(), failure));
  // Reached after a successful flush and close, so the map lists complete files while a partial
  // one may still lie on disk.
  extracted[name] = path;
  return {};
}

core::Result<Extracted> ExtractExecutables(int fd, int64_t size, const std::string& dest,
                                           const std::set<std::string>& names) {
  unsigned char magic[4] = {};
  // Reading at an explicit offset leaves the descriptor's position where the caller had it.
  ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got != static_cast<ssize_t>(sizeof magic)) {
    core::Error cause = got < 0 ? platform::Errno("read", "")
                                : core::Errorf("{} bytes read, 4 wanted", got < 0 ? 0 : got);
    return core::Fail(CorruptedError("the update archive is too short", cause));
  }
  if (magic[0] == 0x1F && magic[1] == 0x8B) {
    // The tar walk receives no offset and reads on from the current position, which pread did not
    // reset.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      core::Error cause = platform::Errno("seek", "");
      return core::Fail(core::NewError(core::ErrorKind::kIO, "extract", cause.Message(), cause));
    }
    return ExtractTarGz(fd, dest, names);
  }
  // This is the signature of a local file header. A zip without entries starts with a different
  // one and ends in the error below.
  if (magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 && magic[3] == 4) {
    return ExtractZip(fd, size, dest, names);
  }
  return core::Fail(CorruptedError("the update archive is neither a tar.gz nor a zip file"));
}

}  // namespace dovrik::updater
