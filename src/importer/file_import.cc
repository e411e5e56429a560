/*
 * Turns an import file, given as a path or as bytes, into a ParseResult or a list of add requests.
 * The extension picks the format; torrents are handled here because they are one binary item, and
 * the other formats go to Parse through a Reader. ImportFile reads from disk, ParseFile works on
 * bytes in memory, and ParseLinks builds on ParseFile and reduces its result to requests or one
 * error.
 */
#include "importer/file_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "core/text.h"
#include "importer/parse.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::importer {

const core::Error ErrNoLinks = core::Error::New("no link could be imported");

namespace {

// Accepts both separators, since a name may come from another system. Cutting the directory first
// also keeps its dots out of the extension: "/a.d/links" has none.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased extension with its dot, or "".
std::string ExtensionOf(std::string_view path) {
  std::string_view name = BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : core::AsciiLower(name.substr(dot));
}

ParseResult TorrentResult(std::string_view name, std::string_view bytes) {
  ParseResult res{.format = "torrent"};
  if (bytes.size() >= 2 && bytes.front() == 'd' && bytes.back() == 'e') {
    res.items.push_back(Item{.torrent_file = core::Bytes(bytes.begin(), bytes.end())});
  } else {
    res.errors.push_back(
        {.line = 0, .text = std::string(name), .error = "not a valid .torrent file"});
  }
  return res;
}

core::Error ImportError(core::ErrorKind kind, std::string message, core::Error cause = {}) {
  return core::NewError(kind, "import", std::move(message), std::move(cause));
}

// Sorts system errors into the kinds callers can act on and keeps the original as the cause.
// ENOTDIR counts as not found, because a part of the path is not a directory.
core::Error FileError(const core::Error& err) {
  int code = platform::ErrnoOf(err);
  if (code == ENOENT || code == ENOTDIR) {
    return ImportError(core::ErrorKind::kNotFound, "import file not found", err);
  }
  if (code == EACCES || code == EPERM) {
    return ImportError(core::ErrorKind::kPermission, "permission denied", err);
  }
  return ImportError(core::ErrorKind::kIO, "cannot read the import file", err);
}

// Opened without blocking, so a path swapped for a pipe after the first check cannot hang the
// import before the second check refuses it.
core::Result<platform::UniqueFd> OpenImport(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Fail(platform::Errno("open", path));
  return platform::UniqueFd(fd);
}

// Reads from a descriptor it does not own; the UniqueFd in ImportFile has to outlive it.
class FdReader final : public Reader {
 public:
  FdReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is repeated; a return of 0 above is the end of the file,
      // not an error.
      if (errno != EINTR) return core::Fail(platform::Errno("read", ""));
    }
  }
  int64_t SizeHint() const override { return size_; }

 private:
  int fd_;
  int64_t size_;
};

}  // namespace

// Only the last extension counts, in any case: "a.json.TXT" is "txt". An empty result means the
// extension is unknown.
std::string FormatForPath(std::string_view path) {
  std::string ext = ExtensionOf(path);
  if (ext == ".txt" || ext == ".lst" || ext == ".list" || ext == ".url" || ext == ".webloc") {
    return "txt";
  }
  if (ext == ".csv" || ext == ".tsv") return "csv";
  if (ext == ".json") return "json";
  if (ext == ".htm" || ext == ".html" || ext == ".xhtml") return "html";
  if (ext == ".metalink" || ext == ".meta4") return "metalink";
  if (ext == ".torrent") return "torrent";
  return {};
}

core::Result<ParseResult> ParseFile(const core::Context& ctx, std::string_view name,
                                    std::string_view bytes, std::string_view format,
                                    const ParseOptions& options) {
  std::string chosen = core::AsciiLower(core::TrimSpace(format));
  // A format named by the caller wins over the extension. If the name does not help either, the
  // empty or "auto" value goes on to Parse.
  if ((chosen.empty() || chosen == "auto") && !name.empty()) {
    if (std::string by_name = FormatForPath(name); !by_name.empty()) chosen = by_name;
  }
  if (chosen == "torrent") {
    if (auto err = ctx.Err()) return core::Fail(err);
    // Checked before TorrentResult copies the bytes into an item.
    if (bytes.size() > static_cast<size_t>(kMaxTorrentBytes)) {
      return core::Fail(
          core::InvalidError("file", "torrent file is larger than {} bytes", kMaxTorrentBytes));
    }
    return TorrentResult(BaseName(name), bytes);
  }
  BytesReader reader(bytes);
  return Parse(ctx, &reader, chosen, options);
}

core::Result<ParseResult> ImportFile(const core::Context& ctx, const std::string& path) {
  std::string format = FormatForPath(path);
  // Unlike ParseFile, an unknown extension ends the import here, before the disk is touched.
  if (format.empty()) {
    return core::Fail(ImportError(core::ErrorKind::kUnsupported,
                                  "unsupported import file type " + ExtensionOf(path)));
  }
  if (auto err = ctx.Err()) return core::Fail(err);
  auto regular = [](const struct stat& st) -> core::Result<void> {
    if (S_ISREG(st.st_mode)) return {};
    return core::Fail(ImportError(core::ErrorKind::kInvalidInput, "not a regular file"));
  };
  struct stat st {};
  // The first check keeps pipes and devices from being opened at all.
  if (::stat(path.c_str(), &st) != 0) return core::Fail(FileError(platform::Errno("stat", path)));
  if (auto r = regular(st); !r) return core::Fail(r.error());
  auto fd = OpenImport(path);
  if (!fd) return core::Fail(FileError(fd.error()));
  // Checks the opened file itself, since the path may have changed meaning after the first check.
  // It also refreshes st, whose size is passed to the reader.
  if (::fstat(fd->Get(), &st) != 0) return core::Fail(FileError(platform::Errno("fstat", path)));
  if (auto r = regular(st); !r) return core::Fail(r.error());
  FdReader reader(fd->Get(), st.st_size);
  if (format == "torrent") {
    // Bounded while reading, so the limit does not depend on the size reported earlier.
    auto bytes = ReadBounded(&reader, kMaxTorrentBytes);
    if (!bytes) return core::Fail(bytes.error());
    return TorrentResult(BaseName(path), *bytes);
  }
  return Parse(ctx, &reader, format, {});
}

core::Result<std::vector<core::AddRequest>> ParseLinks(const core::Context& ctx,
                                                       const std::string& name,
                                                       const core::Bytes& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto res = ParseFile(ctx, name, text, "", {});
  if (!res) return core::Fail(res.error());
  // Fails only when nothing was imported and something went wrong. A file with some good links
  // succeeds and its item errors are dropped; one with neither links nor errors goes on to
  // Requests as it is.
  if (res->items.empty() && !res->errors.empty()) {
    const ItemError& first = res->errors.front();
    std::string detail =
        first.line > 0 ? fmt::format("line {}: {}", first.line, first.error) : first.error;
    return core::Fail(core::Annotate(ErrNoLinks, detail));
  }
  return Requests(*res);
}

}  // namespace dovrik::importer
