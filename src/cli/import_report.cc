#include "cli/import_report.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace dovrik::cli {

std::vector<core::AddRequest> ImportRequests(const std::vector<client::ImportItem>& items) {
  std::vector<core::AddRequest> requests;
  requests.reserve(items.size());
  for (const client::ImportItem& item : items) {
    core::AddRequest r{
        .url = item.url,
        .mirrors = item.mirrors,
        .name = item.name,
        .source = "import",
        .headers = item.headers,
        .torrent_file = item.torrent_file,
    };
    // A relative folder means nothing to the daemon; the batch's or the default one applies.
    if (item.dir.starts_with('/')) r.dir = item.dir;
    r.options.checksum = item.checksum;
    requests.push_back(std::move(r));
  }
  return requests;
}

void ImportSummary::Add(core::BatchAddResult result) {
  added += static_cast<int64_t>(result.tasks.size());
  std::move(result.skipped.begin(), result.skipped.end(), std::back_inserter(skipped));
  std::move(result.errors.begin(), result.errors.end(), std::back_inserter(errors));
  if (!result.group_id.empty()) group_id = std::move(result.group_id);
}

core::Error SendImportBatches(std::vector<core::AddRequest> requests,
                              const core::BatchAddRequest& common, ImportSummary& summary,
                              const SendBatch& send) {
  for (size_t at = 0; at < requests.size(); at += core::kMaxBatchItems) {
    const auto first = requests.begin() + static_cast<ptrdiff_t>(at);
    const auto last = requests.begin() +
                      static_cast<ptrdiff_t>(std::min(requests.size(), at + core::kMaxBatchItems));
    core::BatchAddRequest batch = common;
    batch.items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    if (!summary.group_id.empty()) {
      batch.group_name.clear();
      batch.group_id = summary.group_id;
    }
    auto added = send(batch);
    if (!added) return added.error();
    summary.Add(std::move(*added));
  }
  return {};
}

std::string ImportReportText(const ImportSummary& s) {
  std::string out = fmt::format("Found {} link(s) ({}): {} added, {} skipped, {} failed.\n",
                                s.found, s.format, s.added, s.skipped.size(), s.errors.size());
  for (const core::SkippedItem& i : s.skipped)
    out += fmt::format("  skipped {}: {}\n", i.url, i.reason);
  for (const core::ItemError& i : s.errors) out += fmt::format("  failed {}: {}\n", i.url, i.error);
  for (const client::ImportItemError& i : s.invalid) {
    out += fmt::format("  line {} ignored: {}\n", i.line, i.error);
  }
  if (!s.group_id.empty()) out += fmt::format("Group: {}\n", s.group_id);
  return out;
}

}  // namespace dovrik::cli
