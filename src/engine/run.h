// Pieces of a run that stand apart from the engine: the host a task's run is counted under, the
// guarded call of a downloader, the copy of a task error that a task keeps, and the notification
// event.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/contracts.h"
#include "core/events.h"

namespace dovrik::engine {

// The host of the URL without port, in lower case; "" when the URL does not parse.
std::string HostOf(std::string_view url);

// The downloader's Run. A throw becomes an internal task error "downloader <name> panicked:
// <what>", an empty result one "downloader <name> returned no result".
core::Result<core::JobResult> CallRun(const core::Context& ctx, core::Downloader& downloader,
                                      const core::Job& job);

// The copy a task keeps: message redacted, no cause, time at when the error had none.
std::shared_ptr<core::TaskError> CloneTaskError(const core::TaskError& err, core::Time at);

// A notification event of the task, its body shortened to what a notification shows.
core::Event NotificationEvent(std::string_view level, std::string_view title, std::string_view body,
                              const core::TaskID& task_id, std::string_view action);

}  // namespace dovrik::engine
