// The layout of dovrik.db and its versions: the statements of each migration and the status ranks
// that lists sort by. Used by the store's migration runner and its task rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::store {

// The newest schema version this program writes.
inline constexpr int kSchemaVersion = 10;

// The statements that create every table, index and trigger of schema version 1, in order.
const std::vector<std::string_view>& InitialSchema();

// Version 4: an index per sort key and direction that yields a list's page in order and the
// trigram index of the substring search.
const std::vector<std::string_view>& ListIndexSchema();

// Version 5: the list indexes hold archived too, and the task counts are kept per status and
// archived.
const std::vector<std::string_view>& ArchivedListSchema();

// Version 6: the index of one- and two-character substrings of the search fallback.
const std::vector<std::string_view>& ShortSubstringSchema();

// Version 7: the domain index holds the columns of the default order and archived; the task
// counts per creation span that deep pages skip by; the full-text index's terms as a table.
const std::vector<std::string_view>& DeepListSchema();

// Version 8: search_version, whose single number the rows' triggers raise whenever a task is
// added or removed or its searched texts, archived flag or creation time change.
const std::vector<std::string_view>& SearchVersionSchema();

// Version 9: the SHA-256 index holds the creation order, so that the newest tasks of one digest
// are read without sorting every task that has it.
const std::vector<std::string_view>& DigestOrderSchema();

// Version 10: one list index per sort column, read in either direction; the substring indexes
// keep row numbers only and no full-text table keeps column sizes.
const std::vector<std::string_view>& OneWayListSchema();

// The widths of the creation spans, as shifts of the creation time in nanoseconds.
inline constexpr int kFineSpanShift = 40;
inline constexpr int kCoarseSpanShift = 46;

// The sort rank of a status name: 0 (active) to 8 (completed), 9 for any other text.
int StatusRank(std::string_view status);

// "UPDATE tasks SET status_rank = CASE status WHEN 'active' THEN 0 ... ELSE 9 END".
const std::string& StatusRankSQL();

}  // namespace dovrik::store
