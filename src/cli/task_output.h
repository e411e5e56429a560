// How the task commands print tasks: a page as an aligned table (`list`, `history`), one task as
// label and value lines (`info`), and times in the local zone. Pure apart from the local time zone;
// safe from any thread.
#pragma once

#include <cstdio>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::cli {

// With json the page as indented JSON; else "No tasks." or the table ID NAME STATUS PROGRESS SIZE
// SPEED ETA, then "<n> of <total> tasks (use --limit to see more)." when the page holds fewer.
[[nodiscard]] core::Error PrintTaskPage(std::FILE* w, const core::TaskPage& page, bool json);

// The details of one task as "Label:<tab>value" lines, lines without a value left out.
[[nodiscard]] core::Error PrintTaskInfo(std::FILE* w, const core::Task& task);

// t in the local zone, RFC 3339 without fractions: "2026-11-09T02:00:00+01:00", "Z" at offset 0.
std::string LocalRFC3339(core::Time t);

}  // namespace dovrik::cli
