// How the task commands print tasks: a page as an aligned table (`list`, `history`), one task as
// label and value lines (`info`), and times in the local zone. Pure apart from the local time zone;
// safe from any thread.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::cli {

// How a page of tasks is laid out for people. width: TableWidth's, the NAME column narrowed to fit
// it; 0 (a pipe): whole names. shown_ids: the id to show for a task (a unique prefix); a task not
// in it shows its whole id.
struct PageLayout {
  int width = 0;
  std::map<std::string, std::string, std::less<>> shown_ids;
};

// With json the page as indented JSON (whole ids); else "No tasks." or the table ID NAME STATUS
// PROGRESS SIZE SPEED ETA, then "<n> of <total> tasks (use --limit to see more)." when the page
// holds fewer.
[[nodiscard]] core::Result<void> PrintTaskPage(std::FILE* w, const core::TaskPage& page, bool json,
                                               const PageLayout& layout = {});

// For each of shown, the shortest prefix of at least min_length characters that begins no other
// id of all (shown counts too): the whole id when no prefix is unique.
std::map<std::string, std::string, std::less<>> UniquePrefixes(
    const std::vector<std::string>& shown, std::vector<std::string> all, size_t min_length);

// The details of one task as "Label:<tab>value" lines, lines without a value left out.
[[nodiscard]] core::Result<void> PrintTaskInfo(std::FILE* w, const core::Task& task);

// t in the local zone, RFC 3339 without fractions: "2026-11-09T02:00:00+01:00", "Z" at offset 0.
std::string LocalRFC3339(core::Time t);

}  // namespace dovrik::cli
