// The query of the task listing, history and export routes, made from a task filter. Pure.
#pragma once

#include "client/client.h"
#include "core/error.h"
#include "core/requests.h"

namespace dovrik::client {

// One value per member; "archived" always ("true", "false", or "all" when not set), the others
// only when set. Times in UTC with trailing fraction zeros dropped; extensions trimmed, without
// one leading ".", lower-cased. A filter with ids is refused on field "ids" with "cannot be used
// to list tasks; use a bulk action".
core::Result<Query> TaskQuery(const core::TaskFilter& filter);

}  // namespace dovrik::client
