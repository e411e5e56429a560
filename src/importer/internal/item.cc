/*
 * Turns parsed items into add requests and decides the folder each one goes to. RequestIn copies
 * the fields for both public paths: AddRequestOf first resolves the item's directory under a
 * destination, while Requests passes it on as written.
 */
#include "importer/internal/item.h"

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "security/safe_path.h"

namespace dovrik::importer {

// The folder is stored unchecked, so confining it is up to the caller. A Referer header in any
// letter case moves to its own field and is left out of headers.
core::AddRequest RequestIn(const Item& item, std::string_view folder) {
  core::AddRequest req;
  req.url = item.url;
  req.mirrors = item.mirrors;
  req.name = item.name;
  req.dir = std::string(folder);
  req.source = "import";
  if (item.checksum) req.options.checksum = *item.checksum;
  for (const auto& [header, value] : item.headers) {
    if (core::EqualFoldAscii(header, "Referer")) {
      req.referer = value;
    } else {
      req.headers[header] = value;
    }
  }
  if (!item.torrent_file.empty()) {
    req.torrent_file = item.torrent_file;
    req.kind = core::Kind::kTorrent;
  }
  return req;
}

// When ResolveDir fails, the request gets an empty folder, the same as an item without a
// directory.
core::AddRequest AddRequestOf(const Item& item, std::string_view destination) {
  auto resolved = ResolveDir(destination, item.dir);
  return RequestIn(item, resolved ? std::string_view(*resolved) : std::string_view());
}

std::vector<core::AddRequest> Requests(const ParseResult& result) {
  std::vector<core::AddRequest> out;
  out.reserve(result.items.size());
  for (const auto& item : result.items) out.push_back(RequestIn(item, item.dir));
  return out;
}

core::Result<std::string> ResolveDir(std::string_view destination, std::string_view directory) {
  std::string_view dir = core::TrimSpace(directory);
  // Decided before the destination is looked at, so an item without a directory succeeds even with
  // no destination.
  if (dir.empty()) return std::string();
  std::string_view dest = core::TrimSpace(destination);
  if (dest.empty() || dest.find('\0') != std::string_view::npos || !core::IsAbsFilePath(dest)) {
    return core::Fail(
        core::InvalidError("dir", "no absolute destination directory to place it in"));
  }
  std::string base = core::CleanFilePath(dest);
  std::string rel(dir);
  // An absolute directory is accepted only inside the destination and is made relative, so both
  // forms go through SafeJoin: with /data, /data/a/b becomes a/b.
  if (core::IsAbsFilePath(dir)) {
    std::string target = core::CleanFilePath(dir);
    auto relative = core::RelFilePath(base, target);
    if (!security::IsWithin(base, target) || !relative) {
      return core::Fail(
          core::InvalidError("dir", "directory is outside the destination directory"));
    }
    rel = *relative;
  }
  auto joined = security::SafeJoin(base, rel);
  if (!joined) {
    if (auto task = core::As<core::TaskError>(joined.error())) {
      return core::Fail(core::InvalidError("dir", "{}", task->message));
    }
    return core::Fail(core::InvalidError("dir", "{}", joined.error().Message()));
  }
  return *joined;
}

// The limit counts bytes of text; the cut mark comes on top of it.
std::string TruncateText(std::string_view text, size_t limit) {
  text = core::TrimSpace(text);
  if (text.size() <= limit) return std::string(text);
  // Steps back over UTF-8 continuation bytes so no character is split: "aé" is 3 bytes, and with
  // limit 2 the cut moves to 1, keeping "a".
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += core::kCutMark;
  return out;
}

}  // namespace dovrik::importer
