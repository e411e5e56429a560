/*
 * Turns HTTP requests about tasks and history into calls on the engine and writes the outcome as
 * JSON. Register ties paths to handlers, and a handler then runs in stages: read the identifier
 * and body, check their form, apply the extra limits for a remote caller, call the engine, answer.
 * Each stage that fails answers at once and returns, so the engine is not asked to change anything
 * after a refusal. The handlers share the dependencies handed to the constructor and keep nothing
 * of a request afterwards. History is listed by the same code as tasks, while its purge goes to an
 * injected function or the store.
 */
#include "api/task_routes.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "api/decode.h"
#include "api/error_answers.h"
#include "api/remote_guard.h"
#include "api/route_list.h"
#include "api/task_checks.h"
#include "apiutil/answer.h"
#include "core/cookie_source.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::api {

namespace {

// Past every status's tasks: a page this far in holds none and gives the count alone.

struct DuplicateBody {
  std::string error;
  std::string message;
  // Empty when neither the engine's error nor the store names a task; the member is then left out
  // of the answer.
  std::string existing_id;
  std::vector<core::ListedFile> skipped;  // a document whose every file is already a task
  template <class V>
  void Fields(V& v) {
    v("error", error);
    v("message", message);
    v("existingId", existing_id, core::kOmitEmpty);
    v("skipped", skipped, core::kOmitEmpty);
  }
};

// The usual error body with a reason added. The members of base are written out one by one, so
// that they stand beside reason in the JSON and not inside a nested object.
struct ProbeErrorBody {
  apiutil::ErrorBody base;
  std::string reason;
  template <class V>
  void Fields(V& v) {
    v("error", base.error);
    v("message", base.message);
    v("field", base.field, core::kOmitEmpty);
    v("kind", base.kind, core::kOmitEmpty);
    v("reason", reason, core::kOmitEmpty);
  }
};

// The answer to a remote caller's removal that kept the task's files.
struct FilesKeptBody {
  bool files_kept = true;
  std::string message =
      "the task was removed and its files were kept: they lie outside the download folders, "
      "where only the local machine can delete them";
  template <class V>
  void Fields(V& v) {
    v("filesKept", files_kept);
    v("message", message);
  }
};

// Whether a bulk parameter reads as true, as the engine reads it.
bool TrueParam(const core::StringMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return false;
  // Exact spellings: "yes" or "on" read as false here, though the query flags of the single-task
  // route accept more forms. Nothing is refused; an absent or unknown value is simply false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (it->second == t) return true;
  }
  return false;
}

struct PurgeBody {
  int64_t removed = 0;
  template <class V>
  void Fields(V& v) {
    v("removed", removed);
  }
};

// The body's one JSON value decoded into target, members it does not know ignored. The text of
// the enumerated member is kept in *text; when it names no value of E it is taken out before
// decoding, so that the route refuses it in its own words and in its own order.
template <class E, class T>
core::Result<void> DecodeWithEnumText(apiutil::Request& r, T& target, const std::string& member,
                                      std::string* text) {
  // Filled by ReadValue but not looked at, since the body is not optional and its absence is
  // already an error.
  bool absent = false;
  auto json = decode_internal::ReadValue(r, /*optional=*/false, &absent);
  if (!json) return core::Fail(json.error());
  if (json->is_object()) {
    auto it = json->find(member);
    // A member of another type, such as a number, stays in place for the decoder to judge.
    if (it != json->end() && it->is_string()) {
      *text = it->template get<std::string>();
      // Example: for "kind":"gopher" the text becomes gopher, the member goes, and decoding
      // succeeds with the kind left at its default. CheckAdd then refuses with the text it was
      // handed. The iterator is invalid after the erase and must not be used again.
      if (!core::ParseEnum<E>(*text)) json->erase(it);
    }
  }
  // Runs after the removal above; with the unknown name still there, the decoder would refuse
  // first and hide the route's own message.
  if (auto decoded = core::DecodeValue(*json, target, std::string(), {.strict = false}); !decoded) {
    return core::Fail(decode_internal::RewordedError(decoded.error()));
  }
  return {};
}

template <class T>
core::Result<void> DecodeTaskBody(apiutil::Request& r, T& target) {
  // Unknown members are ignored but a body is required: {"name":"x","unknownMember":1} is
  // accepted, no body at all is not.
  return Decode(r, target, /*strict=*/false, /*optional=*/false);
}

// What a remote caller may not ask of an add (fields beginning with prefix): protected post
// actions, then a folder outside the download folders, then such a folder in its actions, then a
// media file name template.
core::Result<void> RemoteAddRefusal(const std::string& prefix, const core::AddRequest& request,
                                    const core::Settings& settings) {
  std::string actions = prefix + "options.postActions";
  // The first refusal wins, so this order decides what the remote caller is told.
  if (auto r = CheckRemoteActions(actions, request.options.post_actions); !r)
    return core::Fail(r.error());
  if (auto r = CheckRemoteDir(prefix + "dir", request.dir, settings); !r)
    return core::Fail(r.error());
  if (auto r = CheckRemoteActionFolders(actions, request.options.post_actions, settings); !r) {
    return core::Fail(r.error());
  }
  // The media options are held by pointer, and the pointer passed on is null when the request has
  // none.
  return CheckRemoteMedia(prefix + "options.media", request.options.media.get());
}

// The first link of an add that names this machine or its link-local network, refused at once; the
// connections of the task are checked again as they open.
core::Result<void> RemoteTargetRefusal(const core::AddRequest& request,
                                       const HostResolver& resolve) {
  // The link may be empty here, for an add that carries a file or a patch that leaves the link
  // alone; it is passed on as it is.
  if (auto r = CheckRemoteTarget(request.url, resolve); !r) return core::Fail(r.error());
  for (const std::string& mirror : request.mirrors) {
    if (auto r = CheckRemoteTarget(mirror, resolve); !r) return core::Fail(r.error());
  }
  // The proxy counts as a target too, as the daemon would connect to it on the caller's behalf.
  return CheckRemoteTarget(request.options.proxy, resolve);
}

}  // namespace

// The handlers capture this object by pointer, so it must outlive the route list. Fixed paths such
// as /tasks/batch are registered for POST alone; a GET on one of them falls to /tasks/{id} and is
// looked up as a task.
void TaskRoutes::Register(RouteList& routes) {
  auto bind = [this](void (TaskRoutes::*method)(apiutil::ResponseWriter&, apiutil::Request&)) {
    return Bind(this, method);
  };
  using Action = core::Result<void> (core::TaskControl::*)(const core::TaskID&);
  // Builds the handler for the four actions that need nothing but an identifier. The member
  // pointer says which engine method to call, so the identifier check and the 204 answer are
  // written once.
  auto action = [this](Action call) {
    return [this, call](apiutil::ResponseWriter& w, apiutil::Request& r) {
      auto id = PathID(r);
      if (!id) return Fail(w, r, id.error());
      if (auto done = (deps_.manager.Tasks().*call)(*id); !done) return Fail(w, r, done.error());
      apiutil::NoContent(w);
    };
  };
  // A lambda and not bind, because ListTasks takes a third argument that tells tasks from history.
  routes.Handle("GET", "/tasks", [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
    ListTasks(w, r, false);
  });
  // The three routes registered this way, add, batch and patch, take a body that can name a
  // folder.
  routes.HandleCheckingFolders("POST", "/tasks", bind(&TaskRoutes::HandleAddTask));
  routes.HandleCheckingFolders("POST", "/tasks/batch", bind(&TaskRoutes::HandleAddBatch));
  routes.Handle("POST", "/probe", bind(&TaskRoutes::HandleProbe));
  routes.Handle("POST", "/tasks/actions", bind(&TaskRoutes::HandleBulk));
  routes.Handle("POST", "/tasks/pause-all", bind(&TaskRoutes::HandlePauseAll));
  routes.Handle("POST", "/tasks/resume-all", bind(&TaskRoutes::HandleResumeAll));
  routes.Handle("GET", "/tasks/{id}", bind(&TaskRoutes::HandleGetTask));
  routes.HandleCheckingFolders("PATCH", "/tasks/{id}", bind(&TaskRoutes::HandlePatchTask));
  routes.Handle("DELETE", "/tasks/{id}", bind(&TaskRoutes::HandleDeleteTask));
  routes.Handle("POST", "/tasks/{id}/start", action(&core::TaskControl::StartTask));
  routes.Handle("POST", "/tasks/{id}/pause", action(&core::TaskControl::PauseTask));
  routes.Handle("POST", "/tasks/{id}/resume", action(&core::TaskControl::ResumeTask));
  routes.Handle("POST", "/tasks/{id}/restart", action(&core::TaskControl::RestartTask));
  routes.Handle("POST", "/tasks/{id}/verify", bind(&TaskRoutes::HandleVerifyTask));
  routes.Handle("GET", "/tasks/{id}/log", bind(&TaskRoutes::HandleTaskLog));
  routes.Handle("GET", "/tasks/{id}/files", bind(&TaskRoutes::HandleTaskFiles));
  routes.Handle("PUT", "/tasks/{id}/files", bind(&TaskRoutes::HandleSetTaskFiles));
  routes.Handle("GET", "/history", [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
    ListTasks(w, r, true);
  });
  routes.Handle("DELETE", "/history", bind(&TaskRoutes::HandlePurgeHistory));
}

// Parses the far date once. value() is called without a check because the text is a constant in
// valid RFC 3339 form.
TaskRoutes::TaskRoutes(Deps deps)
    : deps_(std::move(deps)), far_future_(core::ParseRFC3339("2200-01-01T00:00:00Z").value()) {}

// Writes the error answer, while core::Fail merely builds a failed result. It does not stop the
// handler, so callers have to return straight after it.
void TaskRoutes::Fail(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err) {
  deps_.errors.Fail(r, w, err);
}

// Listing.

void TaskRoutes::ListTasks(apiutil::ResponseWriter& w, apiutil::Request& r, bool history) {
  // The same query parameters serve both lists; the flag tells the parser which of the two is
  // asked for.
  auto filter = ParseTaskFilter(r, history);
  if (!filter) return Fail(w, r, filter.error());
  // Every sort, status included (its rank is the lifecycle order), is the store's one query.
  auto page = deps_.manager.Tasks().ListTasks(*filter);
  if (!page) return Fail(w, r, page.error());
  // Lists stay small: segments are only shown for one task.
  for (core::Task& t : page->tasks) t.segments.clear();
  // A page is written even when it is empty, so finding no task is a 200 and not an error.
  apiutil::WriteJSON(w, 200, *page);
}

// Adding and probing.

void TaskRoutes::ApplyOrigin(core::AddRequest& request, const core::Settings& settings) {
  // Edits the request in place and tells whether cookies were taken out. False means there is
  // nothing to log.
  if (!core::WithoutCookiesForOrigin(request, request.origin, settings.media.cookies_policy)) {
    return;
  }
  // The link is redacted before it is logged, since a URL can carry credentials.
  deps_.log.Info("cookies left out: media.cookiesPolicy is never",
                    {{"url", security::RedactURL(request.url)}, {"origin", request.origin}});
}

// The order matters: the form is checked before the settings are read, and the limits for remote
// callers are applied before the engine can create anything. A duplicate gets its own answer, and
// other engine errors go the common way.
void TaskRoutes::HandleAddTask(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::AddRequest request;
  std::string kind;
  if (auto res = DecodeWithEnumText<core::Kind>(r, request, "kind", &kind); !res) {
    return Fail(w, r, res.error());
  }
  if (auto res = CheckAdd("", request, kind); !res) return Fail(w, r, res.error());
  core::Settings settings = deps_.settings.Get();
  ApplyOrigin(request, settings);
  if (IsRemote(r)) {
    // Inside this statement r is the result and hides the request of the same name. That works
    // because FailRemote needs only the writer; the next statement calls its result res, since
    // Fail needs the request.
    if (auto r = RemoteAddRefusal("", request, settings); !r) return (void)FailRemote(w, r.error());
    if (auto res = RemoteTargetRefusal(request, deps_.resolve_host); !res)
      return Fail(w, r, res.error());
  }
  // Fills in the source when the caller gave none, so that the engine does not get an empty one
  // from here.
  if (request.source.empty()) request.source = std::string(core::kDefaultSource);
  auto task = deps_.manager.Tasks().AddTask(r.Context(), request);
  if (!task) {
    // Tested by error identity, before the general failure, so that the caller can be told which
    // task already exists.
    if (core::Is(task.error(), core::ErrDuplicate)) {
      return WriteDuplicate(w, r, task.error(), request);
    }
    return Fail(w, r, task.error());
  }
  apiutil::WriteJSON(w, 201, *task);
}

// Answers 409 with the identifier of the existing task where one can be found: first from the
// error itself, then by looking the link up in the store.
void TaskRoutes::WriteDuplicate(apiutil::ResponseWriter& w, apiutil::Request& r,
                                const core::Error& err, const core::AddRequest& request) {
  std::string id = core::ExistingTaskID(err);
  // The lookup needs a store and a link, so an add made from a file alone gets no identifier this
  // way.
  if (id.empty() && deps_.store != nullptr && !request.url.empty()) {
    // Best effort: without a match the answer goes without the identifier.
    auto found = deps_.store->Tasks().FindByURL(r.Context(), request.url);
    if (found && !found->empty()) id = found->front();
  }
  std::string text = core::ErrDuplicate.Message();
  DuplicateBody body{.error = "duplicate", .message = text, .existing_id = id};
  // Filled when the error is of the detailed kind that lists files; otherwise the list stays empty
  // and is left out.
  if (auto dup = core::As<core::DuplicateError>(err)) body.skipped = dup->listed;
  // The identifier is put into the message as well as into its own member. The doubled braces are
  // fmt escapes: for the identifier abc the message ends in {"existingId":"abc"}.
  if (!id.empty()) body.message = fmt::format("{} {{\"existingId\":{}}}", text, core::Quote(id));
  apiutil::WriteJSON(w, 409, body);
}

// One refusal here refuses the whole batch, because AddTasks is called after the last item has
// been looked at. Unlike a single add, the items do not go through CheckAdd: this handler looks at
// their origin and, for a remote caller, at the remote limits, and leaves the rest to the engine.
void TaskRoutes::HandleAddBatch(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::BatchAddRequest batch;
  if (auto res = DecodeTaskBody(r, batch); !res) return Fail(w, r, res.error());
  // Checked before the folder and the items, so an empty or oversized batch is refused without
  // walking through it.
  if (batch.items.empty()) {
    return Fail(w, r, core::InvalidError("items", "at least one item is required"));
  }
  if (batch.items.size() > core::kMaxBatchItems) {
    return Fail(w, r,
                core::InvalidError("items", "at most {} items per batch", core::kMaxBatchItems));
  }
  // These two belong to the batch as a whole, so their field names carry no item index.
  if (auto res = CheckAbsDir("dir", batch.dir); !res) return Fail(w, r, res.error());
  if (auto res = CheckDedupe("dedupe", batch.dedupe); !res) return Fail(w, r, res.error());
  core::Settings settings = deps_.settings.Get();
  bool remote = IsRemote(r);
  if (remote) {
    // The batch's own folder is checked once here; a folder set on an item is checked in the loop.
    if (auto r = CheckRemoteDir("dir", batch.dir, settings); !r)
      return (void)FailRemote(w, r.error());
  }
  // Items are changed in place: cookies may be taken out and an empty source is filled in, and the
  // engine gets the batch in that state. A fault in the third item is reported on a field
  // beginning with items[2].
  for (size_t i = 0; i < batch.items.size(); ++i) {
    core::AddRequest& item = batch.items[i];
    if (auto checked = core::CheckOrigin(fmt::format("items[{}].origin", i), item.origin);
        !checked) {
      return Fail(w, r, checked.error());
    }
    ApplyOrigin(item, settings);
    if (remote) {
      if (auto r = RemoteAddRefusal(fmt::format("items[{}].", i), item, settings); !r) {
        return (void)FailRemote(w, r.error());
      }
      // Can mean a name lookup for each link of each item, so it comes after the checks that need
      // none.
      if (auto res = RemoteTargetRefusal(item, deps_.resolve_host); !res) {
        return Fail(w, r, res.error());
      }
    }
    if (item.source.empty()) item.source = std::string(core::kDefaultSource);
  }
  auto result = deps_.manager.Tasks().AddTasks(r.Context(), batch);
  if (!result) return Fail(w, r, result.error());
  apiutil::WriteJSON(w, 201, *result);
}

void TaskRoutes::HandleProbe(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::ProbeRequest request;
  std::string kind;
  if (auto res = DecodeWithEnumText<core::Kind>(r, request, "kind", &kind); !res) {
    return Fail(w, r, res.error());
  }
  // Runs for local and remote callers alike; the target check below is the one step that depends
  // on who asks.
  if (auto res = CheckProbe(request, kind); !res) return Fail(w, r, res.error());
  if (IsRemote(r)) {
    // Another device may not reach through the daemon what listens only for this machine.
    for (const std::string& target : {request.url, request.proxy}) {
      // Either address would be contacted by the probe, so both are checked before the engine
      // starts.
      if (auto res = CheckRemoteTarget(target, deps_.resolve_host); !res)
        return Fail(w, r, res.error());
    }
  }
  auto result = deps_.manager.Tasks().Probe(r.Context(), request);
  // Takes a path of its own, since a failed probe can carry a reason that the common error answer
  // has no member for.
  if (!result) return FailProbe(w, r, result.error());
  apiutil::WriteJSON(w, 200, *result);
}

void TaskRoutes::FailProbe(apiutil::ResponseWriter& w, apiutil::Request& r,
                           const core::Error& err) {
  // The common code picks the status and the text, so a probe's errors stay in line with those of
  // other routes. The body is then moved out, and after that only the status of the answer is
  // used.
  apiutil::ErrorAnswer answer = deps_.errors.Answer(r, err);
  ProbeErrorBody body{.base = std::move(answer.body)};
  // Errors that are not task errors have no reason, and the member is left out for them.
  if (auto te = core::AsTaskError(err)) body.reason = te->reason;
  apiutil::WriteJSON(w, answer.status, body);
}

// One task.

void TaskRoutes::HandleGetTask(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // The identifier is checked for its form first; a well-formed one that names no task fails
  // later, in the engine.
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  auto task = deps_.manager.Tasks().GetTask(*id);
  if (!task) return Fail(w, r, task.error());
  apiutil::WriteJSON(w, 200, *task);
}

// A local caller goes straight from the form checks to the engine. A remote one first passes a
// chain of limits on post actions, folder, media, the task's existing files, and last the new
// links.
void TaskRoutes::HandlePatchTask(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  core::TaskPatch patch;
  if (auto res = DecodeTaskBody(r, patch); !res) return Fail(w, r, res.error());
  if (auto res = CheckPatch(patch); !res) return Fail(w, r, res.error());
  if (IsRemote(r)) {
    core::Settings settings = deps_.settings.Get();
    // Starts as a success. Each later check runs only while it still is one, so the first refusal
    // is kept and decides the answer.
    core::Result<void> allowed;
    if (patch.post_actions) allowed = CheckRemoteActions("postActions", *patch.post_actions);
    if (allowed && patch.dir) allowed = CheckRemoteDir("dir", *patch.dir, settings);
    if (allowed && patch.post_actions) {
      allowed = CheckRemoteActionFolders("postActions", *patch.post_actions, settings);
    }
    // A null pointer stands for a patch that does not touch the media options.
    if (allowed) allowed = CheckRemoteMedia("media", patch.media ? &*patch.media : nullptr);
    // The task is fetched only when name or folder changes, as other changes do not move its
    // files. An unknown task then fails here and not in UpdateTask.
    if (allowed && (patch.name || patch.dir)) {
      // A new name or folder renames or moves what the task placed, and is placed by name.
      auto task = deps_.manager.Tasks().GetTask(*id);
      if (!task) return Fail(w, r, task.error());
      // Looks at the task as it is now, before the change, since those are the files that would be
      // moved.
      if (!RemoteMayTouchFiles(*task, settings)) {
        // When both members are sent, the refusal names "name".
        allowed = core::Fail(std::make_shared<RemoteFilesError>(patch.name ? "name" : "dir"));
      }
    }
    if (!allowed) return (void)FailRemote(w, allowed.error());
    // Packs the links into an add request so that the check written for adds can be used again.
    // Absent members become empty ones, and the proxy stays at its default.
    core::AddRequest links{.url = patch.url.value_or(""),
                           .mirrors = patch.mirrors.value_or(std::vector<std::string>{})};
    if (auto res = RemoteTargetRefusal(links, deps_.resolve_host); !res)
      return Fail(w, r, res.error());
  }
  auto task = deps_.manager.Tasks().UpdateTask(r.Context(), *id, patch);
  if (!task) return Fail(w, r, task.error());
  apiutil::WriteJSON(w, 200, *task);
}

// Without flags the removal runs with all three options false. A remote caller who asks for files
// to be deleted may get the task removed and its files kept, and is told so.
void TaskRoutes::HandleDeleteTask(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  core::RemoveOptions options;
  struct Flag {
    std::string_view name;
    bool* target;
  };
  // The flags are read in this order and the first bad one is reported. The pointers lead into
  // options, so storing a value sets the option directly.
  for (const Flag& f : {Flag{"deleteFiles", &options.delete_files}, Flag{"trash", &options.trash},
                        Flag{"keepHistory", &options.keep_history}}) {
    auto value = QueryBool(r, f.name, false);
    if (!value) return Fail(w, r, value.error());
    *f.target = *value;
  }
  bool kept = false;
  // The task is fetched only for a remote caller who wants files deleted. It has to happen before
  // the removal, as the task cannot be looked up afterwards.
  if (options.delete_files && IsRemote(r)) {
    auto task = deps_.manager.Tasks().GetTask(*id);
    if (!task) return Fail(w, r, task.error());
    kept = !RemoteMayTouchFiles(*task, deps_.settings.Get());
    // Trash is cleared along with it, so that the files are neither deleted nor moved away.
    if (kept) options.delete_files = options.trash = false;
  }
  if (auto done = deps_.manager.Tasks().RemoveTask(*id, options); !done) {
    return Fail(w, r, done.error());
  }
  // A 200 with a body instead of the usual 204, because the caller did not get everything that was
  // asked for.
  if (kept) return apiutil::WriteJSON(w, 200, FilesKeptBody{});
  apiutil::NoContent(w);
}

void TaskRoutes::HandleVerifyTask(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  // Gets the request's context and answers with the outcome itself, so the caller waits for the
  // check to finish.
  auto result = deps_.manager.Contents().VerifyTask(r.Context(), *id);
  if (!result) return Fail(w, r, result.error());
  apiutil::WriteJSON(w, 200, *result);
}

void TaskRoutes::HandleTaskLog(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  // Clamping works upward only: a limit of 5000 becomes 1000, while 0 or -3 is refused. The
  // bounded value is what makes the cast to int below lossless.
  auto limit = QueryInt(r, "limit", kDefaultTaskLogLimit, 1, kMaxTaskLogLimit, /*clamp=*/true);
  if (!limit) return Fail(w, r, limit.error());
  auto entries = deps_.manager.Contents().TaskLog(*id, static_cast<int>(*limit));
  if (!entries) return Fail(w, r, entries.error());
  apiutil::WriteJSON(w, 200, *entries);
}

void TaskRoutes::HandleTaskFiles(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  auto files = deps_.manager.Contents().TaskFiles(*id);
  if (!files) return Fail(w, r, files.error());
  apiutil::WriteJSON(w, 200, *files);
}

// Replaces nothing until the whole list has passed: a bad last entry means that the engine sees
// none of them.
void TaskRoutes::HandleSetTaskFiles(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto id = PathID(r);
  if (!id) return Fail(w, r, id.error());
  std::vector<core::FileSelection> selections;
  // Strict, unlike the other task bodies: an unknown member such as weight is refused on
  // [0].weight and not ignored.
  if (auto res = Decode(r, selections, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(w, r, res.error());
  }
  // The body itself is the list, so the error names body, and entry fields begin with their index,
  // as in [1].priority.
  if (selections.size() > kMaxFileSelections) {
    return Fail(w, r, core::InvalidError("body", "at most {} selections", kMaxFileSelections));
  }
  for (size_t i = 0; i < selections.size(); ++i) {
    if (selections[i].index < 0) {
      return Fail(w, r, core::InvalidError(fmt::format("[{}].index", i), "must not be negative"));
    }
    if (auto checked = core::CheckPriority(fmt::format("[{}].priority", i), selections[i].priority);
        !checked) {
      return Fail(w, r, checked.error());
    }
  }
  if (auto done = deps_.manager.Contents().SetTaskFiles(*id, selections); !done) {
    return Fail(w, r, done.error());
  }
  apiutil::NoContent(w);
}

// Many tasks.

void TaskRoutes::HandleBulk(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::BulkActionRequest request;
  std::string action;
  // The text is kept beside the decoded action, so that an unknown name can be quoted in the
  // refusal.
  if (auto res = DecodeWithEnumText<core::BulkAction>(r, request, "action", &action); !res) {
    return Fail(w, r, res.error());
  }
  // A missing, an empty and an unknown action all end up as kNone. The first two are reported as
  // unknown action "".
  if (request.action == core::BulkAction::kNone) {
    return Fail(w, r, core::InvalidError("action", "unknown action {}", core::Quote(action)));
  }
  // BulkRemoveForRemote relies on this: with no identifiers it uses the filter without testing it.
  if (request.ids.empty() && !request.filter) {
    return Fail(w, r, core::InvalidError("ids", "ids or filter is required"));
  }
  if (request.ids.size() > kMaxBulkIDs) {
    return Fail(w, r, core::InvalidError("ids", "at most {} ids", kMaxBulkIDs));
  }
  // One malformed identifier refuses the whole request; identifiers that are well formed but
  // unknown are left to the engine.
  for (size_t i = 0; i < request.ids.size(); ++i) {
    if (!ValidID(request.ids[i])) {
      return Fail(w, r, core::InvalidError(fmt::format("ids[{}]", i), "invalid task id"));
    }
  }
  // Takes the detour only when all three hold: a removal, with files, by a remote caller. Other
  // bulk actions go to the engine as sent.
  if (request.action == core::BulkAction::kRemove && TrueParam(request.params, "deleteFiles") &&
      IsRemote(r)) {
    return BulkRemoveForRemote(w, r, std::move(request));
  }
  auto result = deps_.manager.Tasks().Bulk(r.Context(), request);
  if (!result) return Fail(w, r, result.error());
  apiutil::WriteJSON(w, 200, *result);
}

// Splits one removal into two engine calls: tasks whose files the remote caller may touch lose
// them, the others are removed with their files kept. The answers are then joined, so the caller
// sees a single result.
void TaskRoutes::BulkRemoveForRemote(apiutil::ResponseWriter& w, apiutil::Request& r,
                                     core::BulkActionRequest request) {
  core::TaskControl& tasks = deps_.manager.Tasks();
  std::vector<core::TaskID> ids = request.ids;
  // A filter is turned into identifiers here, because each task has to be judged by itself. If the
  // request has both, the identifiers are used and the filter is dropped.
  if (ids.empty()) {
    core::TaskFilter filter = *request.filter;
    // Paging set by the caller is overridden: the list starts at the first match and takes up to
    // kMaxBulkIDs tasks.
    filter.offset = 0;
    filter.limit = static_cast<int64_t>(kMaxBulkIDs);
    auto page = tasks.ListTasks(filter);
    if (!page) return Fail(w, r, page.error());
    for (const core::Task& t : page->tasks) ids.push_back(t.id);
  }
  const core::Settings settings = deps_.settings.Get();
  // Both copies keep the action and the other parameters of the request; the lines below make them
  // differ in their identifiers and file parameters alone.
  core::BulkActionRequest with_files = request, without_files = request;
  with_files.ids.clear();
  without_files.ids.clear();
  // With the filter gone, the engine works from the divided identifiers and cannot choose tasks
  // that were not judged.
  with_files.filter.reset();
  without_files.filter.reset();
  without_files.params["deleteFiles"] = "false";
  // Trash goes too, so that no leftover parameter asks for the kept files to be moved.
  without_files.params.erase("trash");
  // Example: of a, b and c, where b's files are out of the caller's reach, a and c go to
  // with_files and b to without_files.
  for (const core::TaskID& id : ids) {
    auto task = tasks.GetTask(id);
    // A task that is gone is left to the engine, which reports it.
    bool keep = task && !RemoteMayTouchFiles(*task, settings);
    (keep ? without_files : with_files).ids.push_back(id);
  }
  core::BulkActionResult out;
  for (core::BulkActionRequest* part : {&with_files, &without_files}) {
    // An empty part would reach the engine with neither identifiers nor filter, so it is skipped.
    if (part->ids.empty()) continue;
    auto result = tasks.Bulk(r.Context(), *part);
    if (!result) return Fail(w, r, result.error());
    out.affected += result->affected;
    // Moves the entries over; an identifier already present in out keeps its first entry.
    out.failed.merge(result->failed);
    if (part == &without_files) {
      for (const core::TaskID& id : part->ids) {
        // Must follow the merge above: a task whose removal failed is still there, so it is not
        // reported as removed with its files kept.
        if (!out.failed.contains(id)) out.files_kept.push_back(id);
      }
    }
  }
  apiutil::WriteJSON(w, 200, out);
}

void TaskRoutes::HandlePauseAll(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // One engine call for all tasks, with no body to read and no count in the answer.
  if (auto done = deps_.manager.Tasks().PauseAll(); !done) return Fail(w, r, done.error());
  apiutil::NoContent(w);
}

void TaskRoutes::HandleResumeAll(apiutil::ResponseWriter& w, apiutil::Request& r) {
  if (auto done = deps_.manager.Tasks().ResumeAll(); !done)
    return Fail(w, r, done.error());
  apiutil::NoContent(w);
}

// History.

core::Result<int64_t> TaskRoutes::PurgeHistory(apiutil::Request& r, core::Time cutoff) {
  // The injected function wins even when a store is present; the store's own purge is the
  // fallback. With neither, the feature is reported as not available.
  if (deps_.purge_history) return deps_.purge_history(r.Context(), cutoff);
  if (deps_.store != nullptr)
    return deps_.store->Maintenance().PurgeHistory(r.Context(), cutoff);
  return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "history purge"));
}

void TaskRoutes::HandlePurgeHistory(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // Not clamped, unlike the log limit: 36501 is refused, since lowering it quietly would purge
  // records that the caller meant to keep.
  auto days = QueryInt(r, "olderThanDays", 0, 0, kMaxPurgeDays, /*clamp=*/false);
  if (!days) return Fail(w, r, days.error());
  // With olderThanDays=2 at noon on 10 June 2030 the cutoff is noon on 8 June. Zero, also the
  // default, uses the far date, so that age spares no record.
  core::Time cutoff =
      *days > 0 ? deps_.clock.Now() - std::chrono::hours(24 * *days) : far_future_;
  auto removed = PurgeHistory(r, cutoff);
  if (!removed) return Fail(w, r, removed.error());
  // Compacting is worth its cost only if something went. The store is tested again because the
  // removal may have been done by the injected function, with no store at all.
  if (deps_.store != nullptr && *removed > 0) {
    if (auto compacted = deps_.store->Maintenance().Vacuum(r.Context()); !compacted) {
      // The records stay removed; only the file keeps its size.
      deps_.log.Warn("api: cannot compact the database after the history purge",
                        {{"error", compacted.error().Message()}});
    }
  }
  // Answers with the number removed, for example {"removed":3}, whether or not the compaction
  // worked.
  apiutil::WriteJSON(w, 200, PurgeBody{.removed = *removed});
}

}  // namespace dovrik::api
