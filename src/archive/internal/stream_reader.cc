#include "archive/internal/stream_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "archive/internal/decoders.h"
#include "archive/internal/libarchive_entry.h"
#include "archive/internal/volumes.h"
#include "archive/internal/xz_check.h"
#include "core/text.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/safe_path.h"

namespace dovrik::archive::internal {

namespace {

constexpr size_t kTarHeader = 512;
// What libarchive is fed at a time, and so the largest piece of entry data it hands back: the
// extractor's copy size, so that a large file is written in as few calls as from the copy buffer.
constexpr size_t kTarFeedChunk = kCopyBuffer;

// Feeds libarchive from our reader and keeps the last few chunks it was given, so that the raw
// type flag of an entry's header can be read back: libarchive reports contiguous ('7') and unknown
// entry types as regular files, while we skip them.
class TarFeed {
 public:
  explicit TarFeed(Reader& in) : in_(in) {
    for (auto& chunk : chunks_) chunk.data.resize(kTarFeedChunk);
  }

  static la_ssize_t ReadCallback(struct archive* a, void* client, const void** buff) {
    auto* feed = static_cast<TarFeed*>(client);
    // libarchive is done with a buffer once it asks for the next one; three older ones stay.
    Chunk& chunk = feed->chunks_[feed->next_];
    feed->next_ = (feed->next_ + 1) % feed->chunks_.size();
    auto got = feed->in_.Read(chunk.data.data(), chunk.data.size());
    if (!got) {
      feed->err_ = got.error();
      archive_set_error(a, EIO, "read failed");
      return -1;
    }
    chunk.offset = feed->fed_;
    chunk.length = *got;
    feed->fed_ += static_cast<int64_t>(*got);
    *buff = chunk.data.data();
    return static_cast<la_ssize_t>(*got);
  }

  // The 512 bytes at offset of the stream, when they are still held.
  std::optional<std::string> Block(int64_t offset) const {
    std::string out;
    while (out.size() < kTarHeader) {
      int64_t at = offset + static_cast<int64_t>(out.size());
      const Chunk* found = nullptr;
      for (const Chunk& chunk : chunks_) {
        if (at >= chunk.offset && at < chunk.offset + static_cast<int64_t>(chunk.length)) {
          found = &chunk;
        }
      }
      if (found == nullptr) return std::nullopt;
      size_t from = static_cast<size_t>(at - found->offset);
      size_t take = std::min(kTarHeader - out.size(), found->length - from);
      out.append(found->data.data() + from, take);
    }
    return out;
  }

  const core::Error& Err() const { return err_; }

 private:
  struct Chunk {
    std::vector<char> data;
    int64_t offset = -1;
    size_t length = 0;
  };
  Reader& in_;
  std::array<Chunk, 4> chunks_;
  size_t next_ = 0;
  int64_t fed_ = 0;
  core::Error err_;
};

// The size field of a tar header: octal, or base-256 when its top bit is set.
int64_t HeaderSize(std::string_view block) {
  std::string_view field = block.substr(124, 12);
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    int64_t v = static_cast<unsigned char>(field[0]) & 0x7F;
    for (size_t i = 1; i < field.size(); ++i) {
      if (v > (INT64_MAX >> 8)) return -1;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  int64_t v = 0;
  for (char c : field) {
    if (c >= '0' && c <= '7') {
      v = v * 8 + (c - '0');
    } else if (c != ' ' && c != '\0') {
      return -1;
    }
  }
  return v;
}

// The type flag of the header that libarchive just read: the headers from its start position are
// walked past the extension headers (pax, GNU long names) to the entry's own. Empty when the bytes
// are no longer held.
std::optional<char> RawTypeFlag(const TarFeed& feed, int64_t position) {
  for (int i = 0; i < 64 && position >= 0; ++i) {
    auto block = feed.Block(position);
    if (!block) return std::nullopt;
    char flag = (*block)[156];
    switch (flag) {
      case 'x':
      case 'g':
      case 'X':
      case 'L':
      case 'K':
      case 'V': {
        int64_t size = HeaderSize(*block);
        if (size < 0) return std::nullopt;
        position += static_cast<int64_t>(kTarHeader) + ((size + 511) / 512) * 512;
        continue;
      }
      default:
        return flag;
    }
  }
  return std::nullopt;
}

core::Error TarError(struct archive* a, const TarFeed& feed) {
  if (feed.Err()) return feed.Err();
  const char* text = archive_error_string(a);
  return BadDataError(fmt::format("tar: {}", text ? text : "invalid header"));
}

std::string SkipReasonForType(char flag) {
  std::string shown;
  if (static_cast<unsigned char>(flag) >= 0x20 && static_cast<unsigned char>(flag) < 0x7F) {
    shown = flag == '\'' ? "\\'" : (flag == '\\' ? "\\\\" : std::string(1, flag));
  } else {
    shown = fmt::format("\\x{:02x}", static_cast<unsigned char>(flag));
  }
  return fmt::format("unsupported entry type '{}'", shown);
}

bool EndsWithFold(const std::string& lower, std::string_view suffix) {
  return lower.size() > suffix.size() && lower.ends_with(suffix);
}

}  // namespace

core::Result<void> ExtractTar(EntryWriter& writer, Reader& stream) {
  ArchiveReadPtr a(archive_read_new());
  if (!a) return core::Fail(core::Error::New("tar: cannot create the reader"));
  TarFeed feed(stream);
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, &TarFeed::ReadCallback, nullptr) != ARCHIVE_OK) {
    return core::Fail(TarError(a.get(), feed));
  }
  while (true) {
    if (core::Error err = writer.Ctx().Err()) return core::Fail(err);
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return core::Fail(TarError(a.get(), feed));
    std::string name = EntryName(entry);
    mode_t type = archive_entry_filetype(entry);
    std::optional<char> flag = RawTypeFlag(feed, archive_read_header_position(a.get()));
    if (!flag) {
      // Extension headers too long to be held: libarchive's own view of the type.
      if (archive_entry_hardlink(entry) != nullptr) flag = '1';
      else if (type == AE_IFLNK) flag = '2';
      else if (type == AE_IFCHR) flag = '3';
      else if (type == AE_IFBLK) flag = '4';
      else if (type == AE_IFDIR) flag = '5';
      else if (type == AE_IFIFO) flag = '6';
      else flag = '0';
    }
    core::Result<void> done;
    switch (*flag) {
      case '\0':
      case '0':
      case 'S':
        // Old-style archives mark folders by a trailing slash only.
        if (type == AE_IFDIR) {
          done = writer.Dir(name, archive_entry_perm(entry));
          break;
        }
        {
          int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
          // A hole at the end: the declared size still counts.
          LibarchiveData data(a.get(), [&] { return TarError(a.get(), feed); }, size);
          done = writer.File(name, archive_entry_perm(entry), size, EntryMTime(entry), data);
        }
        break;
      case '1':
        done = writer.Skip(name, "hard link");
        break;
      case '2': {
        const char* target = archive_entry_symlink(entry);
        done = writer.Symlink(name, target ? target : "");
        break;
      }
      case '3':
      case '4':
      case '6':
        done = writer.Skip(name, "special file");
        break;
      case '5':
        done = writer.Dir(name, archive_entry_perm(entry));
        break;
      default:
        done = writer.Skip(name, SkipReasonForType(*flag));
        break;
    }
    if (!done) return done;
  }
}

std::string SingleName(const std::string& archive_path, std::string_view stored_name) {
  std::string_view trimmed = core::TrimUnicodeSpace(stored_name);
  if (!trimmed.empty()) {
    std::string name(trimmed);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    std::string clean = security::SanitizeFilename(name);
    if (clean != "download" || name == "download") return clean;
  }
  std::string base = BaseOfPath(archive_path);
  std::string lower = core::AsciiLower(base);
  std::string result;
  for (std::string_view tar_suffix : {".tgz", ".tbz2", ".tbz", ".txz", ".tzst"}) {
    if (lower.ends_with(tar_suffix)) {
      result = base.substr(0, base.size() - tar_suffix.size()) + ".tar";
      break;
    }
  }
  if (result.empty()) {
    for (std::string_view suffix : {".gz", ".gzip", ".bz2", ".bzip2", ".xz", ".zst", ".zstd"}) {
      if (EndsWithFold(lower, suffix)) {
        result = base.substr(0, base.size() - suffix.size());
        break;
      }
    }
  }
  if (result.empty()) result = base + ".out";
  return security::SanitizeFilename(result);
}

core::Error MapStreamError(core::Error err) {
  if (!err) return err;
  int code = platform::ErrnoOf(err);
  if (core::Is(err, ErrUnsafePath) || core::Is(err, ErrLimit) || core::Is(err, ErrExists) ||
      core::Is(err, ErrCorrupted) || code == EACCES || code == EPERM) {
    return err;
  }
  if (core::Is(err, ErrBadData) || core::Is(err, ErrUnexpectedEnd)) {
    return core::Annotate(ErrCorrupted, err.Message());
  }
  return err;
}

namespace {

// What a step of the stream failed with, mapped; no error when it did not.
core::Error StreamError(const core::Result<void>& done) {
  return done ? core::Error() : MapStreamError(done.error());
}

}  // namespace

StreamOutcome ExtractStream(Extractor& writer, const std::string& path, const std::string& format) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {format, platform::Errno("open", path)};
  FdReader file(fd.Get(), path);
  CtxReader cancellable(writer.Ctx(), file);
  BufferedReader buffered(cancellable, kStreamBuffer);
  if (format == "tar") return {"tar", StreamError(ExtractTar(writer, buffered))};

  std::string stored_name;
  core::Result<std::unique_ptr<Reader>> decoder;
  if (format == "bz2") {
    decoder = NewBzip2Reader(buffered);
  } else if (format == "zst") {
    decoder = NewZstdReader(buffered);
    if (!decoder) return {format, core::Annotate(ErrCorrupted, decoder.error().Message())};
  } else if (format == "gz") {
    decoder = NewGzipReader(buffered, stored_name);
    if (!decoder) {
      // The context's own error stays itself.
      if (writer.Ctx().Err() && core::Is(decoder.error(), writer.Ctx().Err())) {
        return {format, decoder.error()};
      }
      return {format, core::Annotate(ErrCorrupted, decoder.error().Message())};
    }
  } else if (format == "xz") {
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return {format, platform::Errno("stat", path)};
    if (auto r = CheckXZDictionaries(fd.Get(), st.st_size, kXZDictionaryLimit); !r) {
      return {format, r.error()};
    }
    decoder = NewXZReader(buffered, XZThreadsByCores());
    if (!decoder) return {format, core::Annotate(ErrCorrupted, decoder.error().Message())};
  } else {
    return {format, core::Annotate(ErrNotSupported, format)};
  }
  if (!decoder) return {format, decoder.error()};

  BufferedReader decoded(**decoder, kStreamBuffer);
  auto head = decoded.Peek(kTarHeader);
  if (!head) return {format, MapStreamError(head.error())};
  if (IsTarHeader(*head)) return {"tar." + format, StreamError(ExtractTar(writer, decoded))};

  FileTime mtime;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0) {
    mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return {format,
          StreamError(writer.File(SingleName(path, stored_name), 0644, -1, mtime, decoded))};
}

}  // namespace dovrik::archive::internal
