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
#include "core/import_records.h"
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

// The records shared with the import routes' clients, by the names the importer gives them.
using Item = core::ImportItem;
using ItemError = core::ImportItemError;
using ParseResult = core::ImportResult;

// The add request of item with its directory placed under destination by ResolveDir; no directory
// when that refuses.
core::AddRequest AddRequestOf(const Item& item, std::string_view destination);
// The add request of item with folder as its directory: source "import", a Referer header as
// referer.
core::AddRequest RequestIn(const Item& item, std::string_view folder);
// One add request per item of result, in order, each with the item's own directory.
std::vector<core::AddRequest> Requests(const ParseResult& result);

// directory placed inside destination: empty for a blank directory; an absolute one must lie in
// destination. Refusals are validation errors of the field "dir".
core::Result<std::string> ResolveDir(std::string_view destination, std::string_view directory);

// text trimmed and, past limit bytes, cut on a character boundary and followed by "…".
std::string TruncateText(std::string_view text, size_t limit);

}  // namespace dovrik::importer
