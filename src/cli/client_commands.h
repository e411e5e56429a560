// The commands that talk to the daemon through its API client, and the helpers several of them
// share: naming a task by a unique prefix of its id and running one action over several tasks. Each
// Register function adds its commands to the root. Commands run on the caller's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/task_output.h"
#include "client/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/requests.h"

namespace dovrik::cli {

void RegisterAddCommand(Command& root);             // add
void RegisterListCommands(Command& root);           // list (ls), info
void RegisterTaskActionCommands(Command& root);     // pause, resume, start, restart, remove, *-all
void RegisterQueueCommands(Command& root);          // queue list|create|start|stop|delete
void RegisterSettingsCommands(Command& root);       // settings get|set|reset
void RegisterStatsCommands(Command& root);          // stats, history
void RegisterDaemonControlCommands(Command& root);  // open, shutdown, status, token
void RegisterToolsCommands(Command& root);          // tools status|install|update
void RegisterImportExportCommands(Command& root);   // import, export

// Every command above, version included.
void RegisterClientCommands(Command& root);

// The task filter flags of list, history and export: --status, --query (-q), --limit and, when
// all_help is not empty, --all.
struct ListFlags {
  const Flag<std::string>* status = nullptr;
  const Flag<std::string>* query = nullptr;
  const Flag<int64_t>* limit = nullptr;
  const Flag<bool>* all = nullptr;  // null without --all

  void Register(Command& cmd, const std::string& all_help, const std::string& limit_help);
  // The filter of the statuses, the trimmed query and the limit. Errors: ParseStatuses's, "--limit
  // must be positive".
  [[nodiscard]] core::Result<core::TaskFilter> Filter() const;
};

// The id of the task text names: the exact id, else (for 4 characters or more, after a not-found
// answer) the one task whose id begins with it, searched over every task, archived ones included.
// Errors: the usage error "empty task id"; "<text>: <cause>" for a failed lookup or listing and
// for no match (ErrTaskNotFound); "<text>: ambiguous task id prefix (<n> tasks match)".
[[nodiscard]] core::Result<std::string> ResolveTaskID(const core::Context& ctx,
                                                      client::Client& client,
                                                      std::string_view text);

// For shell completion: the ids of the tasks of the running daemon (never started for this), the
// newest first, or none when no daemon answers within a moment.
std::vector<std::string> CompleteTaskIDs(const std::vector<std::string>& args);

// How a page is shown on out: the terminal's width, and each task's shortest unique id prefix (at
// least 4 characters, which ResolveTaskID takes back) among all tasks, archived ones included.
// With more tasks than one listing returns (1000), or when that listing fails, ids show whole.
PageLayout TaskPageLayout(const core::Context& ctx, client::Client& client,
                          const core::TaskPage& page, std::FILE* out);

// The id of the queue text names: a queue's id, else its name (without regard to case), else a
// unique prefix of 4 characters or more of an id. A text that names no queue comes back trimmed,
// for the daemon to answer. Errors: the usage error "empty queue id"; the listing's failure;
// "<text>: ambiguous queue name (ids <id>, <id>)"; "<text>: ambiguous queue id prefix (ids ...)".
[[nodiscard]] core::Result<std::string> ResolveQueueID(const core::Context& ctx,
                                                       client::Client& client,
                                                       std::string_view text);

// Resolves each argument and runs action on it, in order: "<verb> <id>" (then " <note>" when
// given) per success, "dovrik: <error>" on err per failure, or (json) one array of results at the
// end. An interrupt or an unreachable daemon stops at once and is returned; otherwise any failure
// gives a silent exit 1.
[[nodiscard]] core::Result<void> ForEachTask(
    const core::Context& ctx, client::Client& client, const std::vector<std::string>& args,
    const Invocation& inv, const std::function<core::Result<void>(const std::string&)>& action,
    std::string_view verb, std::string_view note = {});

// Posts each request in order, one line (or JSON element) each: "Added <id>  <name>  (<status>)",
// "Skipped <url>: already in the list as <id>", "Failed <url>: <error>". A duplicate or failure
// gives a silent exit 1; an interrupt or an unreachable daemon stops the run and is returned.
[[nodiscard]] core::Result<void> RunAdd(const core::Context& ctx, client::Client& client,
                                        const std::vector<core::AddRequest>& requests,
                                        const Invocation& inv);

}  // namespace dovrik::cli
