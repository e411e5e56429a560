// A link list's import as the import routes read and answer it and a client sends and reads it,
// one record on both sides of the wire: the text to parse, the accepted items, the entries it
// refused or partly ignored, and the whole answer. Plain values, safe to copy and to read from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

struct ImportRequest {
  std::string text;
  std::string format;
  std::string base_url;
  std::string filename;
  std::string dir;
  std::vector<std::string> urls;  // links added after the text's, in order

  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("format", format, kOmitEmpty);
    v("baseUrl", base_url, kOmitEmpty);
    v("filename", filename, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("urls", urls, kOmitEmpty);
  }
};

struct ImportItem {
  std::string url;  // normalized; empty only for a torrent item
  std::string name;
  std::string dir;  // absolute, or relative without ".."
  std::optional<Checksum> checksum;
  std::vector<std::string> mirrors;  // at most 64, none equal to URL or to each other
  StringMap headers;                 // by canonical name, at most 64
  int64_t line = 0;                  // 0: the entry had no line
  Bytes torrent_file;
  TaskID duplicate_of;  // filled by the import route only

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name, kOmitEmpty);
    v("dir", dir, kOmitEmpty);
    v("checksum", checksum, kOmitEmpty);
    v("mirrors", mirrors, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("line", line, kOmitEmpty);
    v("torrentFile", torrent_file, kOmitEmpty);
    v("duplicateOf", duplicate_of, kOmitEmpty);
  }
};

// One refused entry or ignored part of one: its line (0 when none), its text cut to 200 bytes
// (empty for notices about no single entry) and the message.
struct ImportItemError {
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

struct ImportResult {
  std::string format;  // txt, csv, json, html, metalink, session or torrent
  std::vector<ImportItem> items;
  std::vector<ImportItemError> errors;
  int64_t duplicates = 0;
  bool truncated = false;  // the item limit was reached

  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("items", items);
    v("errors", errors);
    v("duplicates", duplicates);
    v("truncated", truncated, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::ImportRequest);
DOVRIK_JSON_CODEC(dovrik::core::ImportItem);
DOVRIK_JSON_CODEC(dovrik::core::ImportItemError);
DOVRIK_JSON_CODEC(dovrik::core::ImportResult);
