// The route groups of Client, one per resource the command line and the native host reach: the
// tasks, the queues, the groups, the settings, the media tools and the import and export routes.
// Each is a member of its Client, reached through Client::Tasks() and its siblings, and is handed
// that client's caller (internal/caller.h), through which it sends on the client's pool with its
// errors (client/client.h says which); it lives as long as its Client and is as safe to share
// between threads.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queues.h"
#include "core/requests.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::client {

class ResponseBody;

namespace internal {
class Caller;
}  // namespace internal

// An id is escaped with EscapeID("id", id) and refused before sending, here and in every group.
class TaskRoutes {
 public:
  explicit TaskRoutes(internal::Caller& caller) : caller_(caller) {}

  core::Result<core::Task> AddTask(const core::Context& ctx, const core::AddRequest& request);
  core::Result<core::BatchAddResult> AddTasks(const core::Context& ctx,
                                              const core::BatchAddRequest& request);
  core::Result<core::ProbeResult> Probe(const core::Context& ctx,
                                        const core::ProbeRequest& request);
  core::Result<core::Task> GetTask(const core::Context& ctx, std::string_view id);
  // The task list never misses: a null list in the answer gives an empty one.
  core::Result<core::TaskPage> ListTasks(const core::Context& ctx, const core::TaskFilter& filter);
  core::Result<core::TaskPage> History(const core::Context& ctx, const core::TaskFilter& filter);
  core::Result<core::Task> UpdateTask(const core::Context& ctx, std::string_view id,
                                      const core::TaskPatch& patch);
  core::Result<void> StartTask(const core::Context& ctx, std::string_view id);
  core::Result<void> PauseTask(const core::Context& ctx, std::string_view id);
  core::Result<void> ResumeTask(const core::Context& ctx, std::string_view id);
  core::Result<void> RestartTask(const core::Context& ctx, std::string_view id);
  // Always sends deleteFiles, trash and keepHistory.
  core::Result<void> RemoveTask(const core::Context& ctx, std::string_view id,
                                const core::RemoveOptions& options);
  core::Result<core::VerifyResult> VerifyTask(const core::Context& ctx, std::string_view id);
  // limit 0: the daemon's default.
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::Context& ctx, std::string_view id,
                                                    int limit);
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context& ctx,
                                                      std::string_view id);
  core::Result<void> SetTaskFiles(const core::Context& ctx, std::string_view id,
                                  const std::vector<core::FileSelection>& selection);
  core::Result<core::BulkActionResult> Bulk(const core::Context& ctx,
                                            const core::BulkActionRequest& request);
  core::Result<void> PauseAll(const core::Context& ctx);
  core::Result<void> ResumeAll(const core::Context& ctx);

 private:
  core::Result<core::TaskPage> ListTaskPage(const core::Context& ctx, std::string_view path,
                                            const core::TaskFilter& filter);

  internal::Caller& caller_;
};

class QueueRoutes {
 public:
  explicit QueueRoutes(internal::Caller& caller) : caller_(caller) {}

  core::Result<std::vector<core::Queue>> ListQueues(const core::Context& ctx);
  core::Result<core::Queue> CreateQueue(const core::Context& ctx, const core::Queue& queue);
  core::Result<core::Queue> UpdateQueue(const core::Context& ctx, std::string_view id,
                                        const core::QueuePatch& patch);
  core::Result<void> DeleteQueue(const core::Context& ctx, std::string_view id);
  core::Result<void> StartQueue(const core::Context& ctx, std::string_view id);
  core::Result<void> StopQueue(const core::Context& ctx, std::string_view id);

 private:
  internal::Caller& caller_;
};

class GroupRoutes {
 public:
  explicit GroupRoutes(internal::Caller& caller) : caller_(caller) {}

  core::Result<std::vector<core::Group>> ListGroups(const core::Context& ctx);
  core::Result<core::Group> CreateGroup(const core::Context& ctx, const core::Group& group);
  core::Result<core::Group> UpdateGroup(const core::Context& ctx, std::string_view id,
                                        const core::GroupPatch& patch);
  // Always sends removeTasks.
  core::Result<void> DeleteGroup(const core::Context& ctx, std::string_view id, bool remove_tasks);
  core::Result<void> PauseGroup(const core::Context& ctx, std::string_view id);
  core::Result<void> ResumeGroup(const core::Context& ctx, std::string_view id);

 private:
  internal::Caller& caller_;
};

class SettingsRoutes {
 public:
  explicit SettingsRoutes(internal::Caller& caller) : caller_(caller) {}

  core::Result<core::Settings> GetSettings(const core::Context& ctx);
  core::Result<core::Settings> ReplaceSettings(const core::Context& ctx,
                                               const core::Settings& settings);
  // patch: a JSON object text, sent unchanged; anything else is refused on field "body" with
  // "the settings patch must be a JSON object".
  core::Result<core::Settings> PatchSettings(const core::Context& ctx, std::string_view patch);

 private:
  internal::Caller& caller_;
};

class MediaRoutes {
 public:
  explicit MediaRoutes(internal::Caller& caller) : caller_(caller) {}

  core::Result<core::MediaInfo> MediaInfo(const core::Context& ctx,
                                          const MediaInfoRequest& request);
  core::Result<client::MediaTools> MediaTools(const core::Context& ctx);
  core::Result<void> InstallMediaTools(const core::Context& ctx,
                                       const std::vector<std::string>& names);
  core::Result<void> CancelMediaToolsInstall(const core::Context& ctx);
  core::Result<MediaToolUpdate> UpdateMediaTool(const core::Context& ctx, std::string_view name);

 private:
  internal::Caller& caller_;
};

class ImportRoutes {
 public:
  explicit ImportRoutes(internal::Caller& caller) : caller_(caller) {}

  // text above 16 MiB is refused on field "text" with "larger than 16777216 bytes".
  core::Result<ImportResult> ImportParse(const core::Context& ctx, const ImportRequest& request);
  // The file's bytes, unchanged, as a multipart form (file name: name after its last "/" or "\",
  // else "import.txt"). Above 16 MiB: field "file", "larger than 16777216 bytes".
  core::Result<ImportResult> ImportParseFile(const core::Context& ctx, std::string_view name,
                                             std::istream& reader, std::string_view format);
  // The exported document, open for the caller to read and close.
  core::Result<std::unique_ptr<ResponseBody>> Export(const core::Context& ctx,
                                                     std::string_view format,
                                                     const core::TaskFilter& filter);

 private:
  internal::Caller& caller_;
};

}  // namespace dovrik::client
