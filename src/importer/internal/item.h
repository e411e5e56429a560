// What a link import gives: the accepted items of one list, the entries it refused or partly
// ignored (one ItemError each, with its line), and how the items become add requests. Items are
// plain values, safe to copy and to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::importer {

struct ParseOptions {
  std::string BaseURL;            // for relative links; ignored unless a valid base URL
  std::vector<std::string> URLs;  // extra links added after the input, in order
  int MaxItems = 0;               // 0 or less: 10,000
  int64_t MaxBytes = 0;           // 0 or less: 16 MiB

  int maxItems() const { return MaxItems > 0 ? MaxItems : 10'000; }
  int64_t maxBytes() const { return MaxBytes > 0 ? MaxBytes : 16'777'216; }
};

struct Item {
  std::string URL;  // normalized; empty only for a torrent item
  std::string Name;
  std::string Dir;  // absolute, or relative without ".."
  std::optional<core::Checksum> Checksum;
  std::vector<std::string> Mirrors;  // at most 64, none equal to URL or to each other
  core::StringMap Headers;           // by canonical name, at most 64
  int64_t Line = 0;                  // 0: the entry had no line
  core::Bytes TorrentFile;
  core::TaskID DuplicateOf;  // filled by the import route only

  // The add request of the item with its directory placed under destination by ResolveDir; no
  // directory when that refuses.
  core::AddRequest AddRequest(std::string_view destination) const;
  // The add request with dir as its directory: source "import", a Referer header as referer.
  core::AddRequest request(std::string_view dir) const;

  template <class V>
  void Fields(V& v) {
    v("url", URL);
    v("name", Name, core::kOmitEmpty);
    v("dir", Dir, core::kOmitEmpty);
    v("checksum", Checksum, core::kOmitEmpty);
    v("mirrors", Mirrors, core::kOmitEmpty);
    v("headers", Headers, core::kOmitEmpty);
    v("line", Line, core::kOmitEmpty);
    v("torrentFile", TorrentFile, core::kOmitEmpty);
    v("duplicateOf", DuplicateOf, core::kOmitEmpty);
  }
};

// One refused entry or ignored part of one: its line (0 when none), its text cut to 200 bytes
// (empty for notices about no single entry) and the message.
struct ItemError {
  int64_t Line = 0;
  std::string Text;
  std::string Error;

  template <class V>
  void Fields(V& v) {
    v("line", Line);
    v("text", Text);
    v("error", Error);
  }
};

struct ParseResult {
  std::string Format;  // txt, csv, json, html, metalink, session or torrent
  std::vector<Item> Items;
  std::vector<ItemError> Errors;
  int64_t Duplicates = 0;
  bool Truncated = false;  // the item limit was reached

  // One add request per item, in order, each with the item's own directory.
  std::vector<core::AddRequest> Requests() const;

  template <class V>
  void Fields(V& v) {
    v("format", Format);
    v("items", Items);
    v("errors", Errors);
    v("duplicates", Duplicates);
    v("truncated", Truncated, core::kOmitEmpty);
  }
};

// directory placed inside destination: empty for a blank directory; an absolute one must lie in
// destination. Refusals are validation errors of the field "dir".
core::Result<std::string> ResolveDir(std::string_view destination, std::string_view directory);

// text trimmed and, past limit bytes, cut on a character boundary and followed by "…".
std::string truncateText(std::string_view text, size_t limit);

}  // namespace dovrik::importer

DOVRIK_JSON_CODEC(dovrik::importer::Item);
DOVRIK_JSON_CODEC(dovrik::importer::ItemError);
DOVRIK_JSON_CODEC(dovrik::importer::ParseResult);
