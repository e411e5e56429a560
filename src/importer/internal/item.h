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
  std::string base_url;            // for relative links; ignored unless a valid base URL
  std::vector<std::string> ur_ls;  // extra links added after the input, in order
  int max_items = 0;               // 0 or less: 10,000
  int64_t max_bytes = 0;           // 0 or less: 16 MiB

  int MaxItems() const { return max_items > 0 ? max_items : 10'000; }
  int64_t MaxBytes() const { return max_bytes > 0 ? max_bytes : 16'777'216; }
};

struct Item {
  std::string url;  // normalized; empty only for a torrent item
  std::string name;
  std::string dir;  // absolute, or relative without ".."
  std::optional<core::Checksum> checksum;
  std::vector<std::string> mirrors;  // at most 64, none equal to URL or to each other
  core::StringMap headers;           // by canonical name, at most 64
  int64_t line = 0;                  // 0: the entry had no line
  core::Bytes torrent_file;
  core::TaskID duplicate_of;  // filled by the import route only

  // The add request of the item with its directory placed under destination by ResolveDir; no
  // directory when that refuses.
  core::AddRequest AddRequest(std::string_view destination) const;
  // The add request with dir as its directory: source "import", a Referer header as referer.
  core::AddRequest request(std::string_view folder) const;

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name, core::kOmitEmpty);
    v("dir", dir, core::kOmitEmpty);
    v("checksum", checksum, core::kOmitEmpty);
    v("mirrors", mirrors, core::kOmitEmpty);
    v("headers", headers, core::kOmitEmpty);
    v("line", line, core::kOmitEmpty);
    v("torrentFile", torrent_file, core::kOmitEmpty);
    v("duplicateOf", duplicate_of, core::kOmitEmpty);
  }
};

// One refused entry or ignored part of one: its line (0 when none), its text cut to 200 bytes
// (empty for notices about no single entry) and the message.
struct ItemError {
  int64_t line = 0;
  std::string text;
  std::string error;

  template <class V>
  void Fields(V& v) {
    v("line", line);
    v("text", text);
    v("error", error);
  }
};

struct ParseResult {
  std::string format;  // txt, csv, json, html, metalink, session or torrent
  std::vector<Item> items;
  std::vector<ItemError> errors;
  int64_t duplicates = 0;
  bool truncated = false;  // the item limit was reached

  // One add request per item, in order, each with the item's own directory.
  std::vector<core::AddRequest> Requests() const;

  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("items", items);
    v("errors", errors);
    v("duplicates", duplicates);
    v("truncated", truncated, core::kOmitEmpty);
  }
};

// directory placed inside destination: empty for a blank directory; an absolute one must lie in
// destination. Refusals are validation errors of the field "dir".
core::Result<std::string> ResolveDir(std::string_view destination, std::string_view directory);

// text trimmed and, past limit bytes, cut on a character boundary and followed by "…".
std::string TruncateText(std::string_view text, size_t limit);

}  // namespace dovrik::importer

DOVRIK_JSON_CODEC(dovrik::importer::Item);
DOVRIK_JSON_CODEC(dovrik::importer::ItemError);
DOVRIK_JSON_CODEC(dovrik::importer::ParseResult);
