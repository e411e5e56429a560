// What dovrik import found, added, skipped and refused, and how it reads: pure values, safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/requests.h"

namespace dovrik::cli {

struct ImportSummary {
  std::string format;
  int64_t found = 0;
  int64_t added = 0;
  std::vector<core::SkippedItem> skipped;
  std::vector<core::ItemError> errors;           // the items the daemon refused
  std::vector<client::ImportItemError> invalid;  // the lines the importer refused
  std::string group_id;
  std::string group_name;  // the name the group was asked for, shown with its id

  // Counts one batch's answer in; its group id, when set, is the one later batches join.
  void Add(core::BatchAddResult result);

  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("found", found);
    v("added", added);
    v("skipped", skipped);
    v("errors", errors);
    v("invalid", invalid);
    v("groupId", group_id, core::kOmitEmpty);
    v("groupName", group_name, core::kOmitEmpty);
  }
};

// One add request per parsed item, in order, recorded with the source "import"; an item's folder is
// kept only when absolute.
std::vector<core::AddRequest> ImportRequests(const std::vector<client::ImportItem>& items);

using SendBatch = std::function<core::Result<core::BatchAddResult>(const core::BatchAddRequest&)>;

// Sends requests in order in batches of at most core::kMaxBatchItems, each a copy of common
// (folder, start, group name) with its items; once an answer named a group, later batches carry
// its id in place of the name. Every answer is counted into summary; the first failure stops the
// run and is its failure unchanged. No request, no batch.
[[nodiscard]] core::Result<void> SendImportBatches(std::vector<core::AddRequest> requests,
                                                   const core::BatchAddRequest& common,
                                                   ImportSummary& summary, const SendBatch& send);

// The lines of a plain text list (format "txt") that gave neither a link nor a refusal, merged
// into errors in line order: a link the importer dropped as a repeat (duplicates, its count, above
// 0) as "repeated link" ("repeated link (line N)" when it names an item's link as written), prose
// and stray words that the importer passes over without a word as "not a link". Blank lines, "#"
// comments and indented "name=value" option lines are no such lines. At most 999 are named.
std::vector<client::ImportItemError> WithLinesNotLinks(std::string_view text,
                                                       const std::vector<client::ImportItem>& items,
                                                       std::vector<client::ImportItemError> errors,
                                                       int64_t duplicates = 0);

// "Found <n> link(s) (<format>): <a> added, <s> skipped, <f> failed.", then one line per skipped
// item, refused item and ignored input line, and "Group: <name> (<id>)" when there is one.
std::string ImportReportText(const ImportSummary& summary);

}  // namespace dovrik::cli
