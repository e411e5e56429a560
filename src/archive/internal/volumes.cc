/*
 * Finds the first volume of an archive set from a file name and tells the format from the leading
 * bytes. Locate rewrites the name to that of volume 1, checks the file on disk and passes it
 * through SniffFile to Sniff, which falls back on IsTarHeader when no leading signature fits.
 * SiblingVolumes takes the resulting path and format and probes for the following names one by
 * one. Both derive names through the same matchers and VolumeName, so a change to how a name is
 * split affects them together.
 */
#include "archive/internal/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <re2/re2.h>

#include "archive/archive.h"
#include "archive/internal/patterns.h"
#include "core/file_path.h"
#include "core/text.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {

namespace {

// "/a.rar" gives "/" and a bare "a.rar" gives ".", so that Join can always put a directory in
// front of a name.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  // The root already ends in a slash; without this case the result would be "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Prefix, width and suffix of a "part" name, so that volume n is VolumeName(prefix, width, n, suffix).
struct PartName {
  std::string prefix;
  int width = 0;
  std::string suffix;
};

// Splits around the digits and copies the rest from base, which keeps its case: "Show.PART7.RAR"
// becomes "Show.PART", width 1 and ".RAR". The 5 is the length of ".part", the 4 that of ".rar".
// out is left alone when the name does not match.
bool MatchPart(const std::string& base, PartName& out) {
  std::string name, digits;
  if (!RE2::FullMatch(base, PartPattern(), &name, &digits)) return false;
  out.prefix = base.substr(0, name.size() + 5);
  out.width = static_cast<int>(digits.size());
  out.suffix = base.substr(base.size() - 4);
  return true;
}

// "d.7z.004" becomes prefix "d.7z." and width 3. The digits end the name, so suffix stays empty
// and callers pass "".
bool MatchSevenZip(const std::string& base, PartName& out) {
  std::string name, digits;
  if (!RE2::FullMatch(base, SevenZipPattern(), &name, &digits)) return false;
  out.prefix = base.substr(0, base.size() - digits.size());
  out.width = static_cast<int>(digits.size());
  return true;
}

// A signed octal number that fits in 64 bits.
std::optional<int64_t> ParseOctal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty field and a sign with nothing after it.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // Tested before the multiplication: above UINT64_MAX / 8 another octal digit would overflow v.
    if (c < '0' || c > '7' || v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  // The negative range reaches one further, to 2^63. Negating while still unsigned avoids the
  // signed overflow that -2^63 would otherwise cause.
  uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > bound) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string BaseOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Width is a minimum: width 2 gives "part07" for 7 and "part100" for 100, so numbering can outgrow
// the first name's digits.
std::string VolumeName(std::string_view prefix, int width, int number, std::string_view suffix) {
  return fmt::format("{}{:0{}d}{}", prefix, number, width, suffix);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Result<Located> Locate(const std::string& path) {
  std::string dir = DirOf(path);
  std::string base = BaseOfPath(path);
  std::string first = path;
  PartName part;
  std::string name, digits;
  if (MatchPart(base, part)) {
    first = Join(dir, VolumeName(part.prefix, part.width, 1, part.suffix));
  } else if (RE2::FullMatch(base, OldRarPattern(), &name, &digits)) {
    // The ".rNN" name does not tell the case of the first volume's extension, so three spellings
    // are tried. If none exists, first stays the given path and that volume is used as the start.
    for (const char* ext : {".rar", ".RAR", ".Rar"}) {
      std::string candidate = Join(dir, name + ext);
      if (FileExists(candidate)) {
        first = candidate;
        break;
      }
    }
  } else if (MatchSevenZip(base, part)) {
    first = Join(dir, VolumeName(part.prefix, part.width, 1, ""));
  }
  struct stat st;
  if (::stat(first.c_str(), &st) != 0) {
    // Only a name derived here can be a missing volume. When the caller's own path is absent, the
    // plain stat error is returned.
    if (errno == ENOENT && first != path) {
      return core::Fail(core::Annotate(ErrMissingVolume, BaseOfPath(first)));
    }
    return core::Fail(platform::Errno("stat", first));
  }
  // Checked before SniffFile opens it, because opening a FIFO for reading would block until a
  // writer appeared.
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Annotate(ErrNotSupported, "not a regular file"));
  auto format = SniffFile(first);
  if (!format) return core::Fail(format.error());
  return Located{first, *format};
}

std::vector<std::string> SiblingVolumes(const std::string& first, std::string_view format) {
  std::vector<std::string> out{first};
  std::string dir = DirOf(first);
  std::string base = BaseOfPath(first);
  PartName part;
  auto add_while_present = [&](auto name_of, int from, int to) {
    // Stops at the first gap: with volumes 1, 2 and 4 present, 4 is not returned.
    for (int n = from; n <= to; ++n) {
      std::string candidate = Join(dir, name_of(n));
      if (!FileExists(candidate)) break;
      out.push_back(std::move(candidate));
    }
  };
  size_t dot = base.rfind('.');
  // substr would throw on npos, hence the separate case for a name without a dot.
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (format == "rar" && MatchPart(base, part)) {
    add_while_present([&](int n) { return VolumeName(part.prefix, part.width, n, part.suffix); }, 2,
                      9999);
  } else if (format == "rar" && core::EqualFoldAscii(ext, ".rar")) {
    std::string stem = base.substr(0, base.size() - 4);
    add_while_present([&](int n) { return fmt::format("{}.r{:02d}", stem, n); }, 0, 99);
  } else if (format == "7z" && MatchSevenZip(base, part)) {
    add_while_present([&](int n) { return VolumeName(part.prefix, part.width, n, ""); }, 2, 9999);
  }
  return out;
}

core::Result<std::string> SniffFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(platform::Errno("open", path));
  char head[512];
  size_t have = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends. Shorter files are sniffed on what they have.
  while (have < sizeof head) {
    ssize_t got = ::read(fd.Get(), head + have, sizeof head - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("read", path));
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return Sniff(std::string_view(head, have));
}

core::Result<std::string> Sniff(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.starts_with(magic); };
  using namespace std::string_view_literals;
  // The marker followed by a local header has to be accepted here, before the bare marker below is
  // refused as a split archive. The sv suffix matters in these tests: it keeps NUL bytes that a
  // plain C string would be cut at.
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08PK\x03\x04"sv) ||
      starts("PK00PK\x03\x04"sv)) {
    return std::string("zip");
  }
  if (starts("PK\x07\x08"sv)) return core::Fail(core::Annotate(ErrUnsupported, "split ZIP archive"));
  if (starts("7z\xBC\xAF\x27\x1C"sv)) return std::string("7z");
  if (starts("Rar!\x1A\x07\x00"sv) || starts("Rar!\x1A\x07\x01\x00"sv)) return std::string("rar");
  if (starts("\x1F\x8B\x08"sv)) return std::string("gz");
  if (b.size() >= 4 && starts("BZh"sv) && b[3] >= '1' && b[3] <= '9') return std::string("bz2");
  // The literal is in two pieces because "\xFD7" would be read as one longer hex escape.
  if (starts("\xFD" "7zXZ\x00"sv)) return std::string("xz");
  if (starts("\x28\xB5\x2F\xFD"sv)) return std::string("zst");
  if (IsTarHeader(b)) return std::string("tar");
  return core::Fail(ErrNotSupported);
}

bool IsTarHeader(std::string_view block) {
  if (block.size() < 512) return false;
  // The magic is enough by itself; the checksum is not looked at.
  if (block.substr(257, 5) == "ustar") return true;
  if (block.substr(0, 512).find_first_not_of('\0') == std::string_view::npos) return false;
  // Writers pad the checksum differently, so NULs and blanks are trimmed before parsing: "004020\0
  // " becomes "004020".
  std::string_view field = block.substr(148, 8);
  while (!field.empty() && (field.back() == '\0' || field.back() == ' ')) field.remove_suffix(1);
  while (!field.empty() && IsAsciiSpace(field.front())) field.remove_prefix(1);
  while (!field.empty() && IsAsciiSpace(field.back())) field.remove_suffix(1);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  std::optional<int64_t> sum = ParseOctal(field);
  if (!sum) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    // The checksum is defined with its own 8 bytes taken as spaces, which adds 8 * 32 = 256 to
    // either sum.
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    unsigned_sum += c;
    // A byte above 127 counts 256 less here: 0xE9 adds 233 to the unsigned sum and -23 to this
    // one. Either total is accepted.
    signed_sum += static_cast<signed char>(c);
  }
  bool match = *sum == unsigned_sum || *sum == signed_sum;
  // The entry name starts at byte 0, so a header with an empty name is refused even when its sum
  // is right.
  return match && block[0] != '\0';
}

}  // namespace dovrik::archive::internal
