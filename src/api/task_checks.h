// The checks the task routes run on request bodies before the engine sees them: an add request, a
// task change, and the shared priority and folder rules. Each gives the first refusal as a
// validation error on the member's path in the request's own notation; the engine checks again and
// has the last word. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/requests.h"

namespace dovrik::api {

inline constexpr int64_t kMaxPatchConnections = 64;

// Empty, or absolute (beginning with "/"): "must be an absolute path" on field.
core::Result<void> CheckAbsDir(std::string_view field, std::string_view dir);

// The checks of one add request in their fixed order, on fields beginning with prefix: a link or
// file is required, URL and mirror sanity, the kind, the origin, dir, priority, dedupe and size.
// kind is the kind's text as sent (the decoded record cannot hold an unknown one): "unknown kind
// \"<kind>\"" when it is neither empty nor a known kind.
core::Result<void> CheckAdd(std::string_view prefix, const core::AddRequest& request,
                            std::string_view kind);

// The checks of a probe request: a link or file is required, URL sanity, the kind (as in CheckAdd).
core::Result<void> CheckProbe(const core::ProbeRequest& request, std::string_view kind);

// skip or allow when not empty: "must be skip or allow" on field.
core::Result<void> CheckDedupe(std::string_view field, std::string_view dedupe);

// The checks of the members a task change carries, in a fixed order: url, mirrors, dir, priority,
// speedLimit, connections, maxConnections, scheduledAt, dependsOn.
core::Result<void> CheckPatch(const core::TaskPatch& patch);

}  // namespace dovrik::api
