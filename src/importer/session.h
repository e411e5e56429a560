// Session documents: the user's tasks, queues, groups and settings in one JSON file, for a backup
// or another installation. Whatever could hold a secret is removed or masked on the way out
// (NewSession, WriteSession); whatever comes back in is checked and re-created through the engine
// as new, paused tasks (ParseSession, ImportSession). The settings of a document are never applied.
// All of it runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/manager.h"
#include "core/queues.h"
#include "core/settings.h"
#include "core/task.h"
#include "importer/internal/item.h"
#include "importer/internal/writer.h"
#include "importer/parse.h"

namespace dovrik::importer {

inline constexpr int kSessionVersion = 1;
inline constexpr int64_t kMaxSessionBytes = 67'108'864;
inline constexpr size_t kMaxSessionTasks = 200'000;

struct Session {
  int version = kSessionVersion;
  core::Time exported_at{};
  std::string app = "Dovrik";
  std::vector<core::Task> tasks;
  std::vector<core::Queue> queues;
  std::vector<core::Group> groups;
  std::optional<core::Settings> settings;
  // Not written: the entries ParseSession refused or changed, and the 1-based position in the
  // document of each kept task.
  std::vector<ItemError> rejected;
  std::vector<int64_t> positions;
};

struct ImportResult {
  int64_t tasks = 0;
  int64_t queues = 0;
  int64_t groups = 0;
  int64_t skipped = 0;
  std::vector<ItemError> errors;

  template <class V>
  void Fields(V& v) {
    v("tasks", tasks);
    v("queues", queues);
    v("groups", groups);
    v("skipped", skipped);
    v("errors", errors);
  }
};

// A document of the given state, made fit for sharing, dated now.
Session NewSession(const std::vector<core::Task>& tasks, const std::vector<core::Queue>& queues,
                   const std::vector<core::Group>& groups, const core::Settings* settings,
                   core::Time now);
// The same, made from tasks the caller gives up, so no second copy of them is held.
Session NewSession(std::vector<core::Task>&& tasks, const std::vector<core::Queue>& queues,
                   const std::vector<core::Group>& groups, const core::Settings* settings,
                   core::Time now);
// Writes the document through a 64 KiB buffer: a compact second line with version, exportedAt and
// app, the rest indented by two spaces a level.
core::Result<void> WriteSession(Writer& out, const Session& session);
// Reads and checks a document of at most 64 MiB; refusals are validation errors of "file",
// "session", "version", "app" or "tasks". Entries it drops or changes are in Rejected.
core::Result<Session> ParseSession(Reader* input);

// Restricts what a session may place: set for a caller on the remote listener, whose tasks may
// only go to the configured download folders.
struct FolderCheck {
  std::function<core::Result<void>(std::string_view field, std::string_view dir)> dir;
  std::function<core::Result<void>(std::string_view field, const std::vector<core::PostAction>&)>
      actions;
};

// Creates the document's queues, groups and tasks (new, paused) through the engine, then restores
// dependencies and favorites. Completed tasks only with include_completed. Stops with the context's
// error when it is cancelled, keeping what it created.
core::Result<ImportResult> ImportSession(const core::Context& ctx, core::Manager* manager,
                                         const Session* session, bool include_completed,
                                         const FolderCheck& check = {});

core::Task SanitizeTask(const core::Task& task);
std::optional<core::StringMap> SafeHeaders(const core::StringMap& headers);
std::optional<core::StringMap> RedactedMeta(const core::StringMap& meta);
core::Settings SanitizeSettings(const core::Settings& settings);
void ResetGroupCounters(core::Group& group);
void ResetStatus(core::Task& task);
std::pair<std::vector<core::PostAction>, bool> SafePostActions(
    const std::vector<core::PostAction>& actions);

}  // namespace dovrik::importer

DOVRIK_JSON_CODEC(dovrik::importer::ImportResult);
