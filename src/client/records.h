// The answer and request records of the API client by the names it gives them. Each is core's
// record, the one the daemon writes and reads too (as are Task, AddRequest, TaskPage, Settings, ...
// under their own names), so that the two sides cannot drift apart.
#pragma once

#include "core/health.h"
#include "core/import_records.h"
#include "core/media_request.h"
#include "core/media_tools.h"

namespace dovrik::client {

using Health = core::Health;
using MediaInfoRequest = core::MediaInfoRequest;
using MediaTool = core::MediaTool;
using MediaToolsProgress = core::MediaToolsProgress;
using MediaTools = core::MediaTools;
using MediaToolUpdate = core::MediaToolUpdate;
using ImportRequest = core::ImportRequest;
using ImportItem = core::ImportItem;
using ImportItemError = core::ImportItemError;
using ImportResult = core::ImportResult;

}  // namespace dovrik::client
