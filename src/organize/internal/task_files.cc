/*
 * Checks requests on whole tasks and hands each change to the engine as a task patch; no file is
 * moved or renamed here directly. Moving and renaming both take the engine for the caller's
 * language, validate the arguments, ask RemoteMayChange about the task and call UpdateTask with a
 * single patch field set. A move gathers failures per task as localized text from FailureMessage,
 * while a rename returns its error. The duplicate list comes from the store and is filtered
 * against the disk.
 */
#include "organize/internal/task_files.h"

#include <set>

#include <fmt/format.h>

#include "apiutil/remote_guard.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/text.h"
#include "organize/internal/folders.h"
#include "organize/internal/messages.h"
#include "organize/internal/names.h"
#include "organize/service.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::organize {

// The recognized cases give fixed text. Only the fallback carries the error's own message, which
// goes through RedactString before it reaches the answer.
std::string FailureMessage(std::string_view lang, const core::Error& err) {
  if (core::Is(err, core::ErrTaskNotFound)) return std::string(Text(Msg::kTaskNotFound, lang));
  if (core::Is(err, core::ErrInvalidState)) return std::string(Text(Msg::kInvalidState, lang));
  if (auto te = core::As<core::TaskError>(err); te && te->kind == core::ErrorKind::kUnsafePath) {
    return std::string(Text(Msg::kUnsafeDestination, lang));
  }
  // A validation error on another field, such as name, falls through to the general message.
  if (auto invalid = core::As<core::ValidationError>(err); invalid && invalid->field == "dir") {
    return std::string(Text(Msg::kFolderNotAbsolute, lang));
  }
  return fmt::format("{} ({})", Text(Msg::kFilesNotMoved, lang),
                     security::RedactString(err.Message()));
}

core::Result<std::vector<store::DuplicateSet>> Service::Duplicates(const core::Context& ctx) {
  auto sets = s_.store->Files().DuplicateSets(ctx, 0);
  if (!sets) return core::Fail(sets.error());
  std::vector<store::DuplicateSet> out;
  for (const store::DuplicateSet& set : *sets) {
    store::DuplicateSet kept{.sha256 = set.sha256, .size = set.size};
    // Tasks and paths are parallel lists: the index stops at the shorter one, and both are
    // appended together below to stay aligned.
    for (size_t i = 0; i < set.tasks.size() && i < set.paths.size(); ++i) {
      const std::string& path = set.paths[i];
      if (path.empty() || !Exists(path)) continue;
      bool seen = false;
      // Two tasks can point at one file, and counting it twice would report the file as its own
      // duplicate.
      for (const std::string& other : kept.paths) seen = seen || SamePath(other, path);
      if (seen) continue;
      kept.tasks.push_back(set.tasks[i]);
      kept.paths.push_back(path);
    }
    // Paths A, A and a missing B leave one entry, so that set is dropped.
    if (kept.tasks.size() >= 2) out.push_back(std::move(kept));
  }
  return out;
}

namespace {

// For a remote caller, a task whose folder lies outside the download folders, whose files are the
// local user's to rename or move (apiutil::RemoteFilesError on field).
core::Result<void> RemoteMayChange(const core::Context& ctx, core::Manager& mgr,
                                   const core::Settings& settings, const std::string& id,
                                   std::string field) {
  // A local caller passes without a lookup, so an unknown id is left for UpdateTask to judge.
  if (!ctx.ForRemoteCaller()) return {};
  auto task = mgr.Tasks().GetTask(id);
  if (!task) return core::Fail(task.error());
  if (apiutil::RemoteMayTouchFiles(*task, settings)) return {};
  return core::Fail(std::make_shared<apiutil::RemoteFilesError>(std::move(field)));
}

}  // namespace

core::Result<MoveResult> Service::MoveFiles(const core::Context& ctx,
                                            const std::vector<std::string>& ids,
                                            std::string_view dir, std::string_view lang) {
  auto mgr = s_.EngineFor(lang);
  if (!mgr) return core::Fail(mgr.error());
  if (ids.empty())
    return core::Fail(core::InvalidError("taskIds", "{}", Text(Msg::kTaskIDsRequired, lang)));
  if (ids.size() > kMaxMoveTasks) {
    return core::Fail(core::InvalidError("taskIds", "{}", Text(Msg::kTooManyTasks, lang)));
  }
  const std::string_view trimmed = core::TrimSpace(dir);
  // An embedded NUL is refused because a C path call would stop at it and act on a shorter path
  // than the one checked.
  if (trimmed.empty() || !core::IsAbsFilePath(trimmed) ||
      trimmed.find('\0') != std::string_view::npos) {
    return core::Fail(core::InvalidError("dir", "{}", Text(Msg::kFolderNotAbsolute, lang)));
  }
  const std::string folder = core::CleanFilePath(trimmed);
  if (s_.ReservedDir(folder)) {
    return core::Fail(core::InvalidError("dir", "{}", Text(Msg::kUnsafeDestination, lang)));
  }
  MoveResult out;
  std::set<std::string> seen;
  const std::shared_ptr<const core::Settings> settings = s_.settings();
  for (const std::string& id : ids) {
    // Empty and repeated ids leave no trace in the result, though the limit above counts them: a,
    // a and an empty id give one outcome.
    if (id.empty() || !seen.insert(id).second) continue;
    // After a cancellation the loop goes on, so that each remaining distinct id gets a failure
    // entry instead of vanishing from the answer.
    if (ctx.IsDone()) {
      out.failed[id] = FailureMessage(lang, ctx.Err());
      continue;
    }
    if (auto allowed = RemoteMayChange(ctx, **mgr, *settings, id, "taskIds"); !allowed) {
      out.failed[id] = FailureMessage(lang, allowed.error());
      continue;
    }
    core::TaskPatch patch;
    patch.dir = folder;
    if (auto r = (*mgr)->Tasks().UpdateTask(ctx, id, patch); !r) {
      out.failed[id] = FailureMessage(lang, r.error());
      continue;
    }
    ++out.moved;
  }
  return out;
}

core::Result<core::Task> Service::RenameFile(const core::Context& ctx, const std::string& id,
                                             const std::string& name, std::string_view lang) {
  auto mgr = s_.EngineFor(lang);
  if (!mgr) return core::Fail(mgr.error());
  if (id.empty())
    return core::Fail(core::InvalidError("taskId", "{}", Text(Msg::kTaskIDRequired, lang)));
  if (core::TrimSpace(name).empty()) {
    return core::Fail(core::InvalidError("name", "{}", Text(Msg::kFileNameRequired, lang)));
  }
  if (auto allowed = RemoteMayChange(ctx, **mgr, *s_.settings(), id, "taskId"); !allowed) {
    return core::Fail(allowed.error());
  }
  core::TaskPatch patch;
  // Trimming served only the emptiness test; the patch carries the name as given.
  patch.name = name;
  return (*mgr)->Tasks().UpdateTask(ctx, id, patch);
}

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::MoveRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::MoveResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::RenameRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::SecureDeleteRequest);
