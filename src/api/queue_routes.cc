// Queue and group routes: the checks the API owns (identifiers, names, ranges, folders, the
// after-complete action) run in a fixed order before the engine is called, so a refused request
// changes nothing; the engine enforces the rest and publishes the changes.
#include <functional>
#include <optional>

#include "api/decode.h"
#include "api/internal/sys_routes.h"
#include "api/remote_guard.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/queues.h"
#include "core/text.h"

namespace dovrik::api {

namespace {

// The bound is inclusive: CheckQueueFields lets 64 through and refuses 65.
constexpr int64_t kMaxQueueActive = 64;

// The match is exact and case-sensitive, so "Notify" is refused. The empty string passes. The list
// is repeated in the message of CheckQueueFields, so a new action has to be added in both places.
bool AfterCompleteAction(std::string_view v) {
  return v.empty() || v == "notify" || v == "shutdown" || v == "sleep" || v == "hibernate" ||
         v == "quit";
}

// An empty dir passes here and reaches the engine as given; only a non-empty path has to be
// absolute. Whether a remote caller may use the folder is a separate question, settled later by
// RefusedRemoteDir.
core::Result<void> CheckAbsDir(std::string_view field, const std::string& dir) {
  if (dir.empty() || core::IsAbsFilePath(dir)) return {};
  return core::Fail(core::InvalidError(std::string(field), "must be an absolute path"));
}

// Shared by CreateQueue and PatchQueue. A field without a value is skipped, which lets a patch be
// judged only on what it carries. The first fault ends the check: a body with maxActive 65 and a
// relative dir is answered on maxActive alone.
core::Result<void> CheckQueueFields(std::optional<int64_t> max_active,
                                    std::optional<int64_t> speed_limit,
                                    std::optional<core::Priority> priority,
                                    const std::optional<std::string>& dir,
                                    const std::optional<std::string>& after_complete) {
  // Zero is a legal value, so both ends need testing: -1 and 65 get the same message.
  if (max_active && (*max_active < 0 || *max_active > kMaxQueueActive)) {
    return core::Fail(core::InvalidError("maxActive", "must be between 0 and {}", kMaxQueueActive));
  }
  if (speed_limit && *speed_limit < 0) {
    return core::Fail(core::InvalidError("speedLimit", "must not be negative"));
  }
  if (auto checked = core::CheckPriority("priority", priority); !checked)
    return core::Fail(checked.error());
  if (dir) {
    if (auto r = CheckAbsDir("dir", *dir); !r) return core::Fail(r.error());
  }
  if (after_complete && !AfterCompleteAction(*after_complete)) {
    return core::Fail(core::InvalidError(
        "afterComplete", "must be one of notify, shutdown, sleep, hibernate, quit or empty"));
  }
  return {};
}

// The queue id is checked for form only. One that is well formed but names no queue passes here
// and is refused by the engine, and an empty one passes as well.
core::Result<void> CheckGroupFields(const std::optional<std::string>& dir,
                                    const std::optional<std::string>& queue_id) {
  if (dir) {
    if (auto r = CheckAbsDir("dir", *dir); !r) return core::Fail(r.error());
  }
  if (queue_id && !queue_id->empty() && !ValidID(*queue_id)) {
    return core::Fail(core::InvalidError("queueId", "invalid identifier"));
  }
  return {};
}

// An empty id passes because a create body may leave it out; only an id that the client chose has
// to be well formed.
core::Result<void> CheckRecordID(const std::string& id) {
  if (!id.empty() && !ValidID(id))
    return core::Fail(core::InvalidError("id", "invalid identifier"));
  return {};
}

// Reads {id} and runs op on it; 204 on success.
template <class Op>
void IDAction(const ErrorAnswers& errors, apiutil::ResponseWriter& w, apiutil::Request& r, Op op) {
  // op runs only with an id that PathID accepted, and each path through here writes exactly one
  // answer. op must return a result whose error can go to errors.Fail, as the lambdas of the
  // handlers below do.
  auto id = PathID(r);
  if (!id) return errors.Fail(r, w, id.error());
  if (auto done = op(*id); !done) return errors.Fail(r, w, done.error());
  apiutil::NoContent(w);
}

// A remote caller may point a queue or a group only at a configured download folder, as for a
// task: otherwise a paired device could have later downloads land in an autostart folder. True when
// the refusal was written.
bool RefusedRemoteDir(apiutil::Request& r, apiutil::ResponseWriter& w,
                      const std::optional<std::string>& dir,
                      const std::function<core::Settings()>& settings) {
  // These cases need no folder check: no dir in the body, an empty one, or a local caller.
  // Settings come in as a function so that they are read only once a remote caller has really
  // named a folder.
  if (!dir || dir->empty() || !IsRemote(r)) return false;
  auto checked = CheckRemoteDir("dir", *dir, settings());
  // FailRemote is reached only after a failed check. Its result goes back to the handler, which
  // must return at once on true, since the answer has already been written.
  return !checked && FailRemote(w, checked.error());
}

}  // namespace

// All checks look at the trimmed text, but the value itself is left alone: the caller still passes
// its own, untrimmed string to the engine. max_bytes differs between queues and groups, while the
// limit in characters is shared.
core::Result<void> CheckName(std::string_view field, std::string_view value, bool required,
                             size_t max_bytes) {
  std::string f(field);
  std::string_view name = core::TrimSpace(value);
  // A name of nothing but spaces counts as missing. When it is not required it passes without any
  // further check.
  if (name.empty()) {
    if (required) return core::Fail(core::InvalidError(f, "required"));
    return {};
  }
  size_t chars = 0;
  // Counts characters, not bytes, by stepping over one decoded rune at a time. Two hundred
  // two-byte letters give chars = 200 while name.size() is 400. The step is at least 1, because a
  // decode that consumed nothing would otherwise keep the loop on the same byte forever.
  for (size_t i = 0; i < name.size(); ++chars) {
    char32_t rune = 0;
    i += std::max<size_t>(1, core::DecodeRune(name, i, rune));
  }
  // Characters are tested before bytes, so a name that breaks both limits gets the message about
  // characters.
  if (chars > kMaxNameChars)
    return core::Fail(core::InvalidError(f, "must be at most {} characters", kMaxNameChars));
  // The engine keeps names of at most max_bytes; a longer one is refused here, on its field, rather
  // than deep in the engine.
  if (name.size() > max_bytes)
    return core::Fail(core::InvalidError(f, "must be at most {} bytes", max_bytes));
  // The explicit length 3 is needed because the literal starts with a NUL: built from the bare
  // pointer, the view would be empty and the search would find nothing.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return core::Fail(core::InvalidError(f, "must not contain control characters"));
  }
  return {};
}

// The four routes whose body can carry a dir, POST and PATCH for queues and for groups, are
// registered with HandleCheckingFolders, the rest with Handle. Keep to that split when adding a
// route.
void QueueRoutes::Register(RouteList& routes) {
  routes.Handle("GET", "/queues", Bind(this, &QueueRoutes::ListQueues));
  routes.HandleCheckingFolders("POST", "/queues", Bind(this, &QueueRoutes::CreateQueue));
  routes.HandleCheckingFolders("PATCH", "/queues/{id}", Bind(this, &QueueRoutes::PatchQueue));
  routes.Handle("DELETE", "/queues/{id}", Bind(this, &QueueRoutes::DeleteQueue));
  routes.Handle("POST", "/queues/{id}/start", Bind(this, &QueueRoutes::StartQueue));
  routes.Handle("POST", "/queues/{id}/stop", Bind(this, &QueueRoutes::StopQueue));
  routes.Handle("GET", "/groups", Bind(this, &QueueRoutes::ListGroups));
  routes.HandleCheckingFolders("POST", "/groups", Bind(this, &QueueRoutes::CreateGroup));
  routes.HandleCheckingFolders("PATCH", "/groups/{id}", Bind(this, &QueueRoutes::PatchGroup));
  routes.Handle("DELETE", "/groups/{id}", Bind(this, &QueueRoutes::DeleteGroup));
  routes.Handle("POST", "/groups/{id}/pause", Bind(this, &QueueRoutes::PauseGroup));
  routes.Handle("POST", "/groups/{id}/resume", Bind(this, &QueueRoutes::ResumeGroup));
}

void QueueRoutes::ListQueues(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto queues = manager_.Queues().ListQueues();
  if (!queues) return Fail(r, w, queues.error());
  apiutil::WriteJSON(w, 200, *queues);
}

// The order decides which fault the client sees: body, id, name, the remaining fields, then the
// remote folder rule. A body of {"maxActive":70} is therefore refused for its missing name, not
// for the 70.
void QueueRoutes::CreateQueue(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::Queue queue;
  // Strict decoding refuses a member that the record does not know, naming it in the answer, so a
  // misspelt field is not silently dropped.
  if (auto res = Decode(r, queue, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(r, w, res.error());
  }
  if (auto res = CheckRecordID(queue.id); !res) return Fail(r, w, res.error());
  if (auto res = CheckName("name", queue.name, true, kMaxQueueNameBytes); !res) {
    return Fail(r, w, res.error());
  }
  if (auto res = CheckQueueFields(queue.max_active, queue.speed_limit, queue.priority, queue.dir,
                                  queue.after_complete);
      !res) {
    return Fail(r, w, res.error());
  }
  // Runs after CheckQueueFields, so a relative path gets the same answer from local and remote
  // callers, and only an absolute one is compared with the download folders.
  if (RefusedRemoteDir(r, w, queue.dir, [&] { return settings_.Get(); })) return;
  // The record has a counts member, so strict decoding accepts it from the client. It is emptied
  // here to keep made-up numbers from reaching the engine.
  queue.counts.clear();
  auto created = manager_.Queues().CreateQueue(queue);
  if (!created) return Fail(r, w, created.error());
  apiutil::WriteJSON(w, 201, *created);
}

void QueueRoutes::PatchQueue(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(r, w, id.error());
  core::QueuePatch patch;
  if (auto res = Decode(r, patch, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(r, w, res.error());
  }
  // An absent name leaves the stored one as it is, but a name that is present must not be blank: a
  // patch cannot clear it.
  if (patch.name) {
    if (auto res = CheckName("name", *patch.name, true, kMaxQueueNameBytes); !res) {
      return Fail(r, w, res.error());
    }
  }
  if (auto res = CheckQueueFields(patch.max_active, patch.speed_limit, patch.priority, patch.dir,
                                  patch.after_complete);
      !res) {
    return Fail(r, w, res.error());
  }
  if (RefusedRemoteDir(r, w, patch.dir, [&] { return settings_.Get(); })) return;
  auto changed = manager_.Queues().UpdateQueue(*id, patch);
  if (!changed) return Fail(r, w, changed.error());
  apiutil::WriteJSON(w, 200, *changed);
}

void QueueRoutes::DeleteQueue(apiutil::ResponseWriter& w, apiutil::Request& r) {
  IDAction(errors_, w, r, [this](const std::string& id) -> core::Result<void> {
    // The main queue is refused before the engine is asked. ErrConflict makes the answer a 409,
    // whereas an unknown id gets its error from the engine.
    if (id == core::kMainQueueID) {
      return core::Fail(core::Annotate(
          core::ErrConflict,
          fmt::format("the {} queue cannot be deleted", core::Quote(core::kMainQueueID))));
    }
    return manager_.Queues().DeleteQueue(id);
  });
}

void QueueRoutes::StartQueue(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // Success is a bare 204, so a client that wants the new state has to list the queues again.
  IDAction(errors_, w, r,
           [this](const std::string& id) { return manager_.Queues().StartQueue(id); });
}

void QueueRoutes::StopQueue(apiutil::ResponseWriter& w, apiutil::Request& r) {
  IDAction(errors_, w, r,
           [this](const std::string& id) { return manager_.Queues().StopQueue(id); });
}

void QueueRoutes::ListGroups(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto groups = manager_.Queues().ListGroups();
  if (!groups) return Fail(r, w, groups.error());
  apiutil::WriteJSON(w, 200, *groups);
}

// Takes the same steps in the same order as CreateQueue, with the larger byte limit for group
// names and with CheckGroupFields for the folder and the queue id.
void QueueRoutes::CreateGroup(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::Group group;
  if (auto res = Decode(r, group, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(r, w, res.error());
  }
  if (auto res = CheckRecordID(group.id); !res) return Fail(r, w, res.error());
  if (auto res = CheckName("name", group.name, true, kMaxGroupNameBytes); !res) {
    return Fail(r, w, res.error());
  }
  if (auto res = CheckGroupFields(group.dir, group.queue_id); !res) {
    return Fail(r, w, res.error());
  }
  if (RefusedRemoteDir(r, w, group.dir, [&] { return settings_.Get(); })) return;
  auto created = manager_.Queues().CreateGroup(group);
  if (!created) return Fail(r, w, created.error());
  apiutil::WriteJSON(w, 201, *created);
}

void QueueRoutes::PatchGroup(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(r, w, id.error());
  core::GroupPatch patch;
  if (auto res = Decode(r, patch, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(r, w, res.error());
  }
  // As for queues, a name is checked only when the patch carries one, and then it may not be
  // blank.
  if (patch.name) {
    if (auto res = CheckName("name", *patch.name, true, kMaxGroupNameBytes); !res) {
      return Fail(r, w, res.error());
    }
  }
  if (auto res = CheckGroupFields(patch.dir, patch.queue_id); !res)
    return Fail(r, w, res.error());
  if (RefusedRemoteDir(r, w, patch.dir, [&] { return settings_.Get(); })) return;
  auto changed = manager_.Queues().UpdateGroup(*id, patch);
  if (!changed) return Fail(r, w, changed.error());
  apiutil::WriteJSON(w, 200, *changed);
}

// Written out rather than built on IDAction because it also reads a query parameter. Both inputs
// are checked before the engine is called, so removeTasks=maybe deletes nothing.
void QueueRoutes::DeleteGroup(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(r, w, id.error());
  // Without the parameter the value is false: the group goes and its tasks stay.
  auto remove_tasks = QueryBool(r, "removeTasks", false);
  if (!remove_tasks) return Fail(r, w, remove_tasks.error());
  if (auto done = manager_.Queues().DeleteGroup(*id, *remove_tasks); !done) {
    return Fail(r, w, done.error());
  }
  apiutil::NoContent(w);
}

void QueueRoutes::PauseGroup(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // No check beyond the form of the id is made here; an id that names no group comes back as the
  // engine's error.
  IDAction(errors_, w, r,
           [this](const std::string& id) { return manager_.Queues().PauseGroup(id); });
}

void QueueRoutes::ResumeGroup(apiutil::ResponseWriter& w, apiutil::Request& r) {
  IDAction(errors_, w, r,
           [this](const std::string& id) { return manager_.Queues().ResumeGroup(id); });
}

}  // namespace dovrik::api
