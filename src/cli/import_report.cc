/*
 * Carries an import from the parsed items to the printed report. ImportRequests turns items into
 * add requests, SendImportBatches sends them through a callback one batch at a time, and
 * ImportSummary::Add folds each answer into the summary that ImportReportText prints. The summary
 * is also working state: the group id it gathers from one answer shapes the next batch.
 * WithLinesNotLinks works apart from the sending, rereading a plain text list to explain the lines
 * that produced neither an item nor an error.
 */
#include "cli/import_report.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"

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

// Adds to what earlier batches left. An answer without a group id keeps the known one; overwriting
// it with an empty id would make the next batch ask for the group by name again.
void ImportSummary::Add(core::BatchAddResult result) {
  added += static_cast<int64_t>(result.tasks.size());
  std::move(result.skipped.begin(), result.skipped.end(), std::back_inserter(skipped));
  std::move(result.errors.begin(), result.errors.end(), std::back_inserter(errors));
  if (!result.group_id.empty()) group_id = std::move(result.group_id);
}

core::Result<void> SendImportBatches(std::vector<core::AddRequest> requests,
                                     const core::BatchAddRequest& common, ImportSummary& summary,
                                     const SendBatch& send) {
  for (size_t at = 0; at < requests.size(); at += core::kMaxBatchItems) {
    const auto first = requests.begin() + static_cast<ptrdiff_t>(at);
    // The minimum keeps the last batch inside the vector: with a bound of 10,000 and 25,000
    // requests, the third round covers 20,000 up to 25,000, not 30,000.
    const auto last = requests.begin() +
                      static_cast<ptrdiff_t>(std::min(requests.size(), at + core::kMaxBatchItems));
    core::BatchAddRequest batch = common;
    // Moving is fine because requests is this function's own copy and each element falls in
    // exactly one batch.
    batch.items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    if (!summary.group_id.empty()) {
      batch.group_name.clear();
      batch.group_id = summary.group_id;
    }
    // Batches go one after another, since the next one may need the group id from this answer.
    auto added = send(batch);
    // Answers already counted stay in summary, so the caller can still report what was added
    // before the failure.
    if (!added) return core::Fail(added.error());
    summary.Add(std::move(*added));
    if (!summary.group_id.empty() && summary.group_name.empty()) {
      summary.group_name = common.group_name;
    }
  }
  return {};
}

namespace {

// Whether line holds a link (a word with "://" or a magnet link), and the line of the item whose
// link it names as written, 0 when none.
std::pair<bool, int64_t> LinkIn(std::string_view line,
                                const std::unordered_map<std::string_view, int64_t>& item_lines) {
  bool link = false;
  for (size_t at = 0; at < line.size();) {
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(at, end - at);
    at = end + 1;
    size_t lead = word.find_first_not_of("<(\"'[");
    if (lead == std::string_view::npos) continue;
    word.remove_prefix(lead);
    while (!word.empty() && std::string_view(">)\"'],;").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.find("://") == std::string_view::npos && !word.starts_with("magnet:")) continue;
    link = true;
    // An unmatched link does not end the search, as a later word on the line may match an item.
    if (auto it = item_lines.find(word); it != item_lines.end()) return {true, it->second};
  }
  return {link, 0};
}

}  // namespace

std::vector<client::ImportItemError> WithLinesNotLinks(
    std::string_view text, const std::vector<client::ImportItem>& items,
    std::vector<client::ImportItemError> errors, int64_t duplicates) {
  constexpr size_t kMaxNamed = 999;
  constexpr size_t kMaxText = 200;
  std::unordered_set<int64_t> accounted;
  // The keys view the urls inside items, which outlives the map. emplace keeps the first entry, so
  // a url listed twice points to its earlier item.
  std::unordered_map<std::string_view, int64_t> item_lines;
  for (const auto& item : items) {
    accounted.insert(item.line);
    item_lines.emplace(item.url, item.line);
  }
  for (const auto& error : errors) accounted.insert(error.line);
  size_t named = 0;
  int64_t n = 0;
  // at may equal the text's size, which gives one last empty piece after a final line break; it is
  // skipped as blank. The cap counts only lines named here, not the errors passed in.
  for (size_t at = 0; at <= text.size() && named < kMaxNamed;) {
    // Lines end at "\r\n", "\r" or "\n", as the importer reads them.
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    ++n;
    std::string_view line = core::TrimSpace(raw);
    // The empty test must come first: it guards front() here and raw.front() below.
    if (line.empty() || line.front() == '#' || accounted.contains(n)) continue;
    if ((raw.front() == ' ' || raw.front() == '\t') && line.find('=') != std::string_view::npos) {
      continue;
    }
    std::string shown(line.substr(0, kMaxText));
    std::string why = "not a link";
    if (duplicates > 0) {
      // Searches the whole line, not the shortened text, so a link beyond the first 200 bytes
      // still counts.
      auto [link, first] = LinkIn(line, item_lines);
      if (first > 0) {
        why = fmt::format("repeated link (line {})", first);
      } else if (link) {
        why = "repeated link";
      }
    }
    errors.push_back({.line = n, .text = std::move(shown), .error = std::move(why)});
    ++named;
  }
  // Stable, so several errors passed in for one line keep their order.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  return errors;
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
  // A name without an id prints nothing, because no answer confirmed a group.
  if (!s.group_name.empty() && !s.group_id.empty()) {
    out += fmt::format("Group: {} ({})\n", s.group_name, s.group_id);
  } else if (!s.group_id.empty()) {
    out += fmt::format("Group: {}\n", s.group_id);
  }
  return out;
}

}  // namespace dovrik::cli
