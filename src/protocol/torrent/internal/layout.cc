/*
 * Turns an info dictionary into a checked list of relative paths with their offsets. BuildLayout
 * first has the numbers checked by ValidateInfoShape, then settles the top name, then passes each
 * path component through SanitizeComponent and hands the result to a local step that refuses
 * colliding paths before it appends an entry. Entries must be appended in torrent order, since
 * each offset is the total so far. WithRoot and Units work on the finished list and depend on top_
 * to tell whether the first component is a common folder. CheckContainment tests the result
 * against a real task folder.
 */
#include "protocol/torrent/internal/layout.h"

#include <utf8proc.h>

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "config/unicode_text.h"
#include "core/chars.h"
#include "core/file_path.h"
#include "core/text.h"
#include "protocol/torrent/internal/errors.h"
#include "security/cipher.h"
#include "security/safe_path.h"

namespace dovrik::torrent {

namespace {

constexpr char kSeparator = '/';

// Also true for empty text, which is how a missing torrent name reaches the fallback to the info
// hash.
bool AllSpace(std::string_view text) { return core::TrimUnicodeSpace(text).empty(); }

// Splits at both kinds of slash and keeps empty pieces: "a\b/" gives "a", "b" and "", and empty
// text gives one empty piece. The loop runs one step past the end to emit the last piece. The
// views point into text and must not outlive it.
std::vector<std::string_view> SplitSlashes(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Maps one code point at a time. A byte that does not decode is copied and skipped singly, so the
// loop still moves forward on invalid input.
std::string UpperUnicode(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (n == 0) {
      out += text[i];  // not UTF-8: kept as it is
      n = 1;
    } else {
      core::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<int32_t>(r))));
    }
    i += n;
  }
  return out;
}

}  // namespace

core::Error UnsafePathError(std::string message) {
  return core::WithMessage(ErrUnsafeTorrentPath, "unsafe path in torrent: " + message);
}

bool IsReservedName(std::string_view name) {
  // Without a dot the whole name is the stem. "con .txt" gives "con ", then "con", then "CON",
  // which is reserved.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return security::IsWindowsReserved(UpperUnicode(stem));
}

core::Result<void> ValidateInfoShape(const InfoDict& info) {
  // Comes first because a torrent without v1 fields would otherwise be refused further down with a
  // misleading reason, such as having no data.
  if (info.meta_version != 0 && info.meta_version != 1 && !info.has_files && info.length == 0 &&
      info.pieces_size == 0) {
    return core::Fail(ErrV2OnlyTorrent);
  }
  // The field is a run of 20-byte hashes, one per piece.
  if (info.pieces_size % 20 != 0) return core::Fail(core::Error::New("invalid pieces field"));
  // Also keeps the division in the piece count below from dividing by zero.
  if (info.piece_length <= 0) return core::Fail(core::Error::New("invalid piece length"));
  if (info.piece_length > kMaxPieceLength)
    return core::Fail(core::Error::New("piece length too large"));
  if (info.length < 0) return core::Fail(core::Error::New("negative length"));
  // The lengths are outside input: an overflowing sum must be refused, not wrapped around.
  int64_t total = 0;
  // Sticky on purpose: after an overflow the wrapped sum keeps growing and may look valid again at
  // the end. A single negative length can still pass here if the sum stays positive; BuildLayout
  // refuses it per file.
  bool overflow = false;
  if (info.has_files) {
    for (const InfoFile& f : info.files)
      overflow |= __builtin_add_overflow(total, f.length, &total);
  } else {
    total = info.length;
  }
  if (overflow || total <= 0) return core::Fail(core::Error::New("torrent has no data"));
  // Hybrid torrents carry v1 piece hashes too; the library checks them against the v1 file list,
  // so the count must match whenever there are any.
  if (info.meta_version != 2 || info.pieces_size > 0) {
    // Division rounded up, in a form that cannot overflow for large totals; it relies on total
    // being positive. With pieces of 16384 bytes, 32768 bytes need 32767 / 16384 + 1 = 2 pieces
    // and 32769 bytes need 3.
    int64_t want = (total - 1) / info.piece_length + 1;
    if (info.pieces_size / 20 != want) {
      return core::Fail(core::Error::New("piece count does not match file lengths"));
    }
  }
  return {};
}

core::Result<std::string> SanitizeComponent(std::string_view c, int64_t max_len) {
  if (c.empty()) return core::Fail(UnsafePathError("empty path component"));
  if (c.find('\0') != std::string_view::npos) {
    return core::Fail(UnsafePathError("NUL byte in path component"));
  }
  if (c == "." || c == "..") {
    return core::Fail(UnsafePathError(fmt::format("relative path component {}", core::Quote(c))));
  }
  if (c[0] == '/' || c[0] == '\\') return core::Fail(UnsafePathError("absolute path component"));
  bool letter = (c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z');
  // Matches "C:", "C:/x" and "C:\x". A colon followed by anything else, as in "C:x", is left to
  // the sanitizer.
  if (letter && c.size() >= 2 && c[1] == ':' && (c.size() == 2 || c[2] == '/' || c[2] == '\\')) {
    return core::Fail(UnsafePathError("drive-qualified path component"));
  }
  // Looks for ".." between slashes before they are flattened: "a/../b" is refused, while "a/b"
  // goes on and becomes "a_b".
  for (std::string_view piece : SplitSlashes(c)) {
    if (piece == "..") return core::Fail(UnsafePathError("path traversal in component"));
  }
  if (IsReservedName(c)) {
    return core::Fail(UnsafePathError(fmt::format("reserved device name {}", core::Quote(c))));
  }
  std::string flat(c);
  for (char& ch : flat) {
    // Replaced, not split, so one component of the torrent stays one component on disk and adds no
    // folder level.
    if (ch == '/' || ch == '\\') ch = '_';
  }
  int limit = max_len >= 1 && max_len <= 255 ? static_cast<int>(max_len) : 200;
  std::string safe = security::SanitizeFilename(flat, limit);
  // The sanitizer names an emptied name "download"; here that would rename a file silently.
  const std::string fallback = std::string("download").substr(0, static_cast<size_t>(limit));
  // The fallback is cut to the limit before comparing, so with a limit of 4 it is "down". A
  // component that contains the word itself is not taken for an emptied one, so a file really
  // called "download" is accepted.
  bool emptied = safe == fallback && flat.find(fallback) == std::string::npos;
  // The earlier checks are repeated on the result, because cleaning or shortening can turn an
  // accepted name into a refused one.
  if (safe.empty() || emptied || safe == "." || safe == ".." || IsReservedName(safe)) {
    return core::Fail(
        UnsafePathError(fmt::format("path component {} is not a valid name", core::Quote(c))));
  }
  return safe;
}

core::Result<Layout> BuildLayout(const InfoDict* info, int64_t max_name_len,
                                 std::string_view info_hash) {
  if (info == nullptr) return core::Fail(core::Error::New("missing torrent info"));
  if (auto shape = ValidateInfoShape(*info); !shape) return core::Fail(shape.error());

  const std::string& tname = info->name_utf8.empty() ? info->name : info->name_utf8;
  const bool multi = info->has_files;
  std::string top;
  // Only a multi-file torrent gets this meaning; a single file named "-" goes through the
  // sanitizer like any other name.
  if (multi && tname == "-") {
    // No top folder: the files lie directly in the task folder.
  } else if (!AllSpace(tname)) {
    auto safe = SanitizeComponent(tname, max_name_len);
    if (!safe) return core::Fail(core::Wrap(safe.error(), "torrent name"));
    top = std::move(*safe);
  } else {
    top = core::HexLower(info_hash);
  }

  Layout out;
  // Keys are lower-cased so that paths differing only in case count as one, as they would on a
  // file system that ignores case: "t/A" and "t/a" are refused together.
  std::map<std::string, int> file_keys;  // lower-cased slash path -> file index
  std::set<std::string> dir_keys;
  // Compares a new path with earlier files and folders, in both directions: "t/a" followed by
  // "t/a/b" fails in the parent loop, and the reverse order fails on dir_keys. The caller must
  // pass files in torrent order.
  auto add = [&](int i, std::vector<std::string> comps, int64_t length,
                 bool padding) -> core::Result<void> {
    std::string slash;
    for (size_t k = 0; k < comps.size(); ++k) slash += (k ? "/" : "") + comps[k];
    std::string key = config::ToLowerUnicode(slash);
    if (auto it = file_keys.find(key); it != file_keys.end()) {
      return core::Fail(UnsafePathError(fmt::format("files {} and {} map to the same path {}",
                                                    it->second, i, core::Quote(slash))));
    }
    if (dir_keys.contains(key)) {
      return core::Fail(UnsafePathError(
          fmt::format("file {} path {} is also a directory", i, core::Quote(slash))));
    }
    file_keys.emplace(key, i);
    std::string prefix;
    // Stops before the last component, which is the file itself; only its parents are recorded as
    // folders.
    for (size_t k = 0; k + 1 < comps.size(); ++k) {
      prefix += (k ? "/" : "") + comps[k];
      std::string pkey = config::ToLowerUnicode(prefix);
      if (file_keys.contains(pkey)) {
        return core::Fail(UnsafePathError(
            fmt::format("directory {} of file {} is also a file", core::Quote(prefix), i)));
      }
      dir_keys.insert(std::move(pkey));
    }
    if (length < 0) return core::Fail(core::Errorf("file {} has a negative length", i));
    std::string rel = slash;
    for (char& ch : rel) {
      if (ch == '/') ch = kSeparator;
    }
    // Cannot overflow: ValidateInfoShape summed the same lengths with checks.
    out.files.push_back(FileEntry{.index = i,
                                  .rel = std::move(rel),
                                  .slash = std::move(slash),
                                  .length = length,
                                  .offset = out.total,
                                  .padding = padding});
    // Lengths 10, 0 and 5 get offsets 0, 10 and 10 and a total of 15; an empty file shares its
    // offset with the next one.
    out.total += length;
    return {};
  };

  if (multi) {
    for (size_t i = 0; i < info->files.size(); ++i) {
      const InfoFile& f = info->files[i];
      const std::vector<std::string>& path = f.path_utf8.empty() ? f.path : f.path_utf8;
      const int idx = static_cast<int>(i);
      if (path.empty())
        return core::Fail(UnsafePathError(fmt::format("file {} has an empty path", i)));
      std::vector<std::string> comps;
      if (!top.empty()) comps.push_back(top);
      for (const std::string& c : path) {
        auto safe = SanitizeComponent(c, max_name_len);
        if (!safe) return core::Fail(core::Wrap(safe.error(), fmt::format("file {}", i)));
        comps.push_back(std::move(*safe));
      }
      // The attributes are a string of letters, so "p" counts wherever it stands. Padding files
      // are added like the others, because they take up room in the byte space and later offsets
      // depend on them.
      bool padding = f.attr.find('p') != std::string::npos;
      if (auto r = add(idx, std::move(comps), f.length, padding); !r) return core::Fail(r.error());
    }
  } else {
    std::string only = top.empty() ? core::HexLower(info_hash) : top;
    if (auto r = add(0, {only}, info->length, false); !r) return core::Fail(r.error());
  }

  out.top_ = top;
  out.name = top;
  // Reached when the files lie directly in the task folder: a first file "docs/a.txt" gives the
  // name "docs".
  if (out.name.empty() && !out.files.empty()) {
    const std::string& first = out.files.front().slash;
    out.name = first.substr(0, first.find('/'));
  }
  out.piece_len = info->piece_length;
  // Exact, since the size was checked to be a multiple of 20; it is 0 for a version 2 torrent
  // without v1 hashes.
  out.num_pieces = static_cast<int>(info->pieces_size / 20);
  return out;
}

// Order, lengths and offsets stay untouched; only paths and names change. root is not passed
// through SanitizeComponent here, so it must already be a fit name.
Layout Layout::WithRoot(std::string_view root) const {
  if (root.empty() || root == top_) return *this;
  Layout out = *this;
  for (FileEntry& f : out.files) {
    std::string_view rest = f.slash;
    if (!top_.empty()) {
      size_t slash = rest.find('/');
      // With top "Old" and root "New", "Old/a/b" becomes "New/a/b". A single-file torrent has no
      // slash, so nothing is left and the file itself is called "New". Without a top, "a/b"
      // becomes "New/a/b".
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    f.slash = rest.empty() ? std::string(root) : fmt::format("{}/{}", root, rest);
    f.rel = f.slash;
    for (char& ch : f.rel) {
      if (ch == '/') ch = kSeparator;
    }
  }
  out.top_ = std::string(root);
  out.name = std::string(root);
  return out;
}

std::vector<std::string> Layout::Units() const {
  if (!top_.empty()) return {top_};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const FileEntry& f : files) {
    if (f.padding) continue;
    std::string first = f.slash.substr(0, f.slash.find('/'));
    // The set only filters repeats and the vector keeps file order: "a/x", "b" and "a/y" give "a"
    // and "b".
    if (seen.insert(first).second) out.push_back(std::move(first));
  }
  return out;
}

core::Result<void> CheckContainment(std::string_view task_dir, const Layout& layout) {
  for (const FileEntry& f : layout.files) {
    auto joined = security::SafeJoin(task_dir, f.rel);
    if (!joined) {
      // Keeps the identity of ErrUnsafeTorrentPath, so callers can still match it, and adds the
      // file index and the reason of the failed join.
      return core::Fail(core::WithMessage(
          ErrUnsafeTorrentPath, fmt::format("{}: file {}: {}", ErrUnsafeTorrentPath.Message(),
                                            f.index, joined.error().Message())));
    }
    // A join that succeeds but lands elsewhere than the plain cleaned path is refused too, because
    // other code relies on rel to name the file.
    if (*joined != core::CleanFilePath(core::JoinFilePath(task_dir, f.rel))) {
      return core::Fail(
          UnsafePathError(fmt::format("file {} does not resolve to its expected path", f.index)));
    }
  }
  return {};
}

}  // namespace dovrik::torrent
