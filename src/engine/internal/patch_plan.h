// A validated patch of a task: each member the patch holds in its checked and cleaned form, ready
// to apply to the live task in one change (and to move its output by, for a new name or folder).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::engine::internal {

struct PatchPlan {
  core::TaskPatch p;  // tells which members are present
  std::string name;
  std::string dir;
  std::string url;
  std::vector<std::string> mirrors;
  std::vector<std::string> tags;
  std::string category;
  std::string queue_id;
  std::string group_id;
  std::vector<core::TaskID> deps;
  core::StringMap headers;
  core::StringMap secret_hdrs;
  std::string cookies;
  bool sched_set = false;
  std::optional<core::Time> sched;
  core::TaskOptions options;  // the task's options with the patch's option members applied
};

}  // namespace dovrik::engine::internal
